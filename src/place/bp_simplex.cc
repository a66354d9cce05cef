#include "place/bp_simplex.h"

#include <math.h>

#include <algorithm>

// The LP's two hot loops start at the same alignment whatever code comes
// before them: built with the same flags, a shift of other code alone made
// them up to a fifth slower on this machine's processors.
#if defined(__GNUC__) && !defined(__clang__)
#define HOT_LOOPS __attribute__((aligned(64), optimize("align-loops=64")))
#else
#define HOT_LOOPS
#endif

namespace pako::place {
namespace {

constexpr uint32_t REFACTOR_EVERY = 512;  // pivots between fresh inverses

}  // namespace

uint32_t bp_simplex::add(double cost, std::vector<entry> entries, bool pattern) {
  columns.push_back({cost, std::move(entries), pattern});
  in_basis.push_back(0);
  return static_cast<uint32_t>(columns.size() - 1);
}

bool bp_simplex::start(std::vector<uint32_t> start_basis) {
  basis = std::move(start_basis);
  for (uint32_t j : basis) in_basis[j] = 1;
  return refactor(nullptr);
}

bool bp_simplex::refactor(budget_record* budget) {
  const size_t mm = m;
  std::vector<double> b(mm * mm, 0);
  for (uint32_t r = 0; r < m; r++)
    for (const entry& e : columns[basis[r]].entries) b[e.row * mm + r] = e.value;
  inv.assign(mm * mm, 0);
  for (size_t i = 0; i < mm; i++) inv[i * mm + i] = 1;
  for (size_t k = 0; k < mm; k++) {
    size_t piv = k;
    for (size_t i = k + 1; i < mm; i++)
      if (fabs(b[i * mm + k]) > fabs(b[piv * mm + k])) piv = i;
    if (fabs(b[piv * mm + k]) < 1e-12) return false;
    if (piv != k)
      for (size_t j = 0; j < mm; j++) {
        std::swap(b[k * mm + j], b[piv * mm + j]);
        std::swap(inv[k * mm + j], inv[piv * mm + j]);
      }
    const double d = b[k * mm + k];
    for (size_t j = 0; j < mm; j++) {
      b[k * mm + j] /= d;
      inv[k * mm + j] /= d;
    }
    for (size_t i = 0; i < mm; i++) {
      const double f = b[i * mm + k];
      if (i == k || f == 0) continue;
      for (size_t j = k; j < mm; j++) b[i * mm + j] -= f * b[k * mm + j];
      for (size_t j = 0; j < mm; j++) inv[i * mm + j] -= f * inv[k * mm + j];
    }
    // A large basis takes long: give up at the deadline.
    if (budget && !budget->spend(mm * mm / 2 + 1)) return false;
  }
  x.assign(m, 0);
  for (size_t r = 0; r < mm; r++)
    for (size_t i = 0; i < mm; i++) x[r] += inv[r * mm + i] * demand[i];
  for (double& v : x)
    if (v < 0 && v > -1e-9) v = 0;
  return true;
}

double bp_simplex::objective() const {
  double z = 0;
  for (uint32_t r = 0; r < m; r++) z += columns[basis[r]].cost * x[r];
  return z;
}

HOT_LOOPS void bp_simplex::price() {
  dual.assign(m, 0);
  for (uint32_t r = 0; r < m; r++) {
    const double cost = columns[basis[r]].cost;
    if (cost == 0) continue;
    const double* row = &inv[static_cast<size_t>(r) * m];
    for (uint32_t i = 0; i < m; i++) dual[i] += cost * row[i];
  }
}

double bp_simplex::reduced_cost(uint32_t j) const {
  double rc = columns[j].cost;
  for (const entry& e : columns[j].entries) rc -= dual[e.row] * e.value;
  return rc;
}

HOT_LOOPS bool bp_simplex::enter(uint32_t j, budget_record& budget) {
  std::vector<double> u(m, 0);
  for (uint32_t r = 0; r < m; r++) {
    const double* row = &inv[static_cast<size_t>(r) * m];
    double s = 0;
    for (const entry& e : columns[j].entries) s += row[e.row] * e.value;
    u[r] = s;
  }
  uint32_t leave = m;
  double ratio = 0;
  for (uint32_t r = 0; r < m; r++) {
    if (u[r] <= 1e-9) continue;
    double t = std::max(x[r], 0.0) / u[r];
    if (leave == m || t < ratio - 1e-12 || (t <= ratio + 1e-12 && u[r] > u[leave])) {
      leave = r;
      ratio = t;
    }
  }
  if (leave == m) return false;
  const double d = u[leave];
  double* lrow = &inv[static_cast<size_t>(leave) * m];
  for (uint32_t i = 0; i < m; i++) lrow[i] /= d;
  for (uint32_t r = 0; r < m; r++) {
    if (r == leave || u[r] == 0) continue;
    double* row = &inv[static_cast<size_t>(r) * m];
    const double f = u[r];
    for (uint32_t i = 0; i < m; i++) row[i] -= f * lrow[i];
    x[r] -= f * ratio;
    if (x[r] < 0 && x[r] > -1e-9) x[r] = 0;
  }
  x[leave] = ratio;
  in_basis[basis[leave]] = 0;
  basis[leave] = j;
  in_basis[j] = 1;
  budget.spend(static_cast<uint64_t>(m) * m / 4 + 1);
  if (++pivots % REFACTOR_EVERY == 0) return refactor(&budget);
  return true;
}

bool bp_simplex::run(double eps, budget_record& budget, uint64_t stop) {
  while (budget.spend(m) && budget.steps < stop) {
    price();
    uint32_t pick = UINT32_MAX;
    double low = -eps;
    const uint32_t n = static_cast<uint32_t>(columns.size());
    uint64_t work = n + 1;
    for (uint32_t j = 0; j < n; j++) {
      if (in_basis[j]) continue;
      work += columns[j].entries.size();
      double rc = reduced_cost(j);
      if (rc < low) {
        low = rc;
        pick = j;
      }
    }
    budget.spend(work);
    if (pick == UINT32_MAX) return true;
    if (!enter(pick, budget)) return false;
  }
  return false;
}

}  // namespace pako::place
