#include "place/bp_lp.h"

#include <math.h>

#include <algorithm>

#include "place/bp_simplex.h"

namespace pako::place {
namespace {

constexpr double PRICE_SCALE = 16777216.0;  // duals to whole numbers: 2^24
constexpr double EPS = 1e-9;                // reduced costs below -EPS improve
constexpr double TAIL = 1e-3;               // LP values this close are taken as equal

// A bounded knapsack over the kinds: each kind split into parts of 1, 2,
// 4, ... items (at most its demand and what one bin holds), a 0/1 table
// over the capacity, and a bit per part and capacity to read the choice.
struct knapsack_record {
  const std::vector<bp_kind>* kinds;
  bp_units c;
  std::vector<uint32_t> part_kind, part_count;
  std::vector<uint64_t> best;  // best[x]: most value within room x
  std::vector<uint64_t> took;  // bit (part, x): the part is in best[x]

  // False when the table would be too big.
  bool init(const std::vector<bp_kind>& k, bp_units capacity) {
    kinds = &k;
    c = capacity;
    for (uint32_t i = 0; i < k.size(); i++) {
      uint64_t most = std::min<uint64_t>(k[i].demand, capacity / k[i].weight);
      for (uint64_t step = 1; most > 0; step *= 2) {
        uint64_t take = std::min(step, most);
        part_kind.push_back(i);
        part_count.push_back(static_cast<uint32_t>(take));
        most -= take;
      }
    }
    return static_cast<double>(part_kind.size()) * static_cast<double>(c + 1) <=
           static_cast<double>(LP_TABLE_BITS);
  }

  // The most value a bin holds at `price` per item of each kind, and with
  // `count` (when given) its content. Spends about one step per 4 cells;
  // 0 when the budget runs out.
  uint64_t solve(const std::vector<uint64_t>& price, std::vector<uint32_t>* count,
                 budget_record& budget) {
    const size_t parts = part_kind.size();
    const size_t row = static_cast<size_t>(c / 64 + 1);
    best.assign(static_cast<size_t>(c) + 1, 0);
    took.assign(parts * row, 0);
    for (size_t p = 0; p < parts; p++) {
      const uint64_t value = price[part_kind[p]] * part_count[p];
      if (value == 0) continue;
      const bp_units w = (*kinds)[part_kind[p]].weight * part_count[p];
      uint64_t* bits = &took[p * row];
      for (bp_units x = c; x >= w; x--) {
        uint64_t with = best[x - w] + value;
        if (with > best[x]) {
          best[x] = with;
          bits[x / 64] |= uint64_t{1} << (x % 64);
        }
        if (x == w) break;
      }
      if (!budget.spend(c / 4 + 1)) return 0;
    }
    if (count) {
      count->assign(kinds->size(), 0);
      bp_units x = c;
      for (size_t p = parts; p-- > 0;) {
        if (!(took[p * row + x / 64] >> (x % 64) & 1)) continue;
        (*count)[part_kind[p]] += part_count[p];
        x -= (*kinds)[part_kind[p]].weight * part_count[p];
      }
    }
    return best[c];
  }
};

// Ceil(sum of demand * price / most) in whole numbers: the bound of the
// dual solution price / most, which no bin's content exceeds.
uint32_t bound_of(const std::vector<bp_kind>& kinds, const std::vector<uint64_t>& price,
                  uint64_t most) {
  if (most == 0) return 0;
  unsigned __int128 sum = 0;
  for (size_t i = 0; i < kinds.size(); i++)
    sum += static_cast<unsigned __int128>(kinds[i].demand) * price[i];
  unsigned __int128 b = (sum + most - 1) / most;
  return b > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(b);
}

// The restricted LP: min sum x over the patterns found so far, A x >= d.
// Besides the patterns, each row has a surplus column, and each pair of
// neighbouring kinds an exchange column (a lighter item in a heavier one's
// place, free), which keeps the duals falling with the weight, as some
// optimal dual solution does, and saves most of the degenerate pivots.
uint32_t add_pattern(bp_simplex& lp, const std::vector<uint32_t>& p) {
  std::vector<bp_simplex::entry> e;
  for (uint32_t i = 0; i < lp.m; i++)
    if (p[i]) e.push_back({i, static_cast<double>(p[i])});
  return lp.add(1, std::move(e), true);
}

// Starts from one pattern per kind, as many items of it as fit (a
// diagonal basis, so feasible at once).
void init_lp(bp_simplex& lp, const std::vector<bp_kind>& kinds, bp_units c) {
  const uint32_t m = lp.m = static_cast<uint32_t>(kinds.size());
  lp.demand.resize(m);
  for (uint32_t i = 0; i < m; i++) {
    // Slightly perturbed, against degenerate pivots; the bound uses the
    // true demands.
    lp.demand[i] = kinds[i].demand + 1e-7 * (1 + (i * 7919u % 997u) / 997.0);
    lp.add(0, {{i, -1}}, false);
    if (i + 1 < m) lp.add(0, {{i, -1}, {i + 1, 1}}, false);
  }
  std::vector<uint32_t> basis(m);
  for (uint32_t i = 0; i < m; i++) {
    std::vector<uint32_t> p(m, 0);
    p[i] = static_cast<uint32_t>(std::min<uint64_t>(kinds[i].demand, c / kinds[i].weight));
    basis[i] = add_pattern(lp, p);
  }
  lp.start(std::move(basis));
}

// Keeps the dual solution in whole numbers with the better bound, the ratio
// of the total value to the most a bin holds.
void keep_better_dual(const std::vector<bp_kind>& kinds, const std::vector<uint64_t>& price,
                      uint64_t most, bp_lp_result* out) {
  if (most == 0) return;
  unsigned __int128 total = 0, kept = 0;
  for (size_t i = 0; i < kinds.size(); i++) {
    total += static_cast<unsigned __int128>(kinds[i].demand) * price[i];
    if (out->most) kept += static_cast<unsigned __int128>(kinds[i].demand) * out->price[i];
  }
  if (out->most && total * out->most <= kept * most) return;
  out->price = price;
  out->most = most;
}

}  // namespace

uint32_t bp_dual_bound(const std::vector<bp_kind>& kinds, bp_units capacity,
                       const std::vector<uint64_t>& price) {
  knapsack_record k;
  if (!k.init(kinds, capacity)) return 0;
  bp_limits none;
  budget_record budget{&none};
  return bound_of(kinds, price, k.solve(price, nullptr, budget));
}

bp_lp_result bp_lp_solve(const std::vector<bp_kind>& kinds, bp_units capacity,
                         budget_record& budget, const bp_lp_goal& goal,
                         const std::vector<std::vector<uint32_t>>* warm) {
  bp_lp_result out;
  knapsack_record knap;
  if (kinds.empty() || kinds.size() > LP_KINDS || !knap.init(kinds, capacity)) return out;
  const uint64_t stop = budget.steps + goal.max_work;
  bp_simplex lp;
  init_lp(lp, kinds, capacity);
  const uint32_t m = lp.m;
  if (warm)
    for (const std::vector<uint32_t>& p : *warm)
      if (p.size() == m) add_pattern(lp, p);
  std::vector<uint64_t> price(m);
  std::vector<uint32_t> fill;
  while (budget.spend(m) && budget.steps < stop) {
    lp.price();
    // The most negative reduced cost among the columns at hand.
    uint32_t pick = UINT32_MAX;
    double low = -EPS;
    const uint32_t columns = static_cast<uint32_t>(lp.columns.size());
    for (uint32_t j = 0; j < columns; j++) {
      if (lp.in_basis[j]) continue;
      double rc = lp.reduced_cost(j);
      if (rc < low) {
        low = rc;
        pick = j;
      }
    }
    budget.spend(columns + 1);
    if (pick == UINT32_MAX) {
      // None: price all bins by the knapsack, which also gives a bound.
      for (uint32_t i = 0; i < m; i++)
        price[i] = static_cast<uint64_t>(std::clamp(lp.dual[i], 0.0, 1.0) * PRICE_SCALE);
      uint64_t most = knap.solve(price, &fill, budget);
      if (budget.over) break;
      out.bound = std::max(out.bound, bound_of(kinds, price, most));
      keep_better_dual(kinds, price, most, &out);
      out.value = lp.objective();
      // The LP's optimum is at most the restricted one's: when that is
      // within a hair of the bound, the rounded-up optimum cannot be more
      // (a hair above a whole number is given up, to save the long tail).
      if (!goal.optimum && out.bound >= static_cast<uint32_t>(ceil(out.value - TAIL))) {
        out.solved = true;
        break;
      }
      if (!goal.optimum && out.bound >= goal.enough) break;
      pick = add_pattern(lp, fill);
      if (lp.reduced_cost(pick) >= -EPS) {
        out.solved = true;
        break;
      }
    }
    if (!lp.enter(pick, budget)) break;
  }
  out.value = lp.objective();
  for (uint32_t r = 0; r < m; r++) {
    const auto& col = lp.columns[lp.basis[r]];
    if (!col.pattern || lp.x[r] <= 1e-9) continue;
    std::vector<uint32_t> count(m, 0);
    for (const auto& e : col.entries) count[e.row] = static_cast<uint32_t>(e.value);
    out.pattern.push_back(std::move(count));
    out.amount.push_back(lp.x[r]);
  }
  return out;
}

}  // namespace pako::place
