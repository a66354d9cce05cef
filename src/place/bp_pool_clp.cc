#include "place/bp_pool.h"

#ifdef PAKO_HAVE_CLP

#include <coin/ClpSimplex.hpp>
#include <coin/CoinPackedMatrix.hpp>

namespace pako::place {
namespace {

// Every kind has an artificial column of its own, so the LP is never
// infeasible; their cost keeps them out wherever the pool covers.
constexpr double ARTIFICIAL = 1000;

class clp_pool_lp : public bp_pool_lp {
 public:
  clp_pool_lp(const std::vector<bp_kind>& kinds, const bp_columns& cols) : cols_(cols) {
    const int rows = static_cast<int>(kinds.size());
    const int n = static_cast<int>(cols.size());
    std::vector<int> start, index;
    std::vector<double> value, obj, lo, up;
    for (int j = 0; j < n; j++) {
      start.push_back(static_cast<int>(index.size()));
      for (uint32_t e = cols.first[j]; e < cols.first[j + 1]; e++) {
        index.push_back(static_cast<int>(cols.entry[e].first));
        value.push_back(cols.entry[e].second);
      }
      obj.push_back(1);
    }
    for (int k = 0; k < rows; k++) {
      start.push_back(static_cast<int>(index.size()));
      index.push_back(k);
      value.push_back(1);
      obj.push_back(ARTIFICIAL);
    }
    start.push_back(static_cast<int>(index.size()));
    lo.assign(n + rows, 0);
    up.assign(n + rows, COIN_DBL_MAX);
    std::vector<double> rlo(rows, 0), rup(rows, 0);
    CoinPackedMatrix matrix(true, rows, n + rows, static_cast<CoinBigIndex>(index.size()),
                            value.data(), index.data(), start.data(), nullptr);
    model_.setLogLevel(0);
    model_.loadProblem(matrix, lo.data(), up.data(), obj.data(), rlo.data(), rup.data());
    model_.setDualBound(1e7);
    upper_.assign(cols.size(), UINT32_MAX);
  }

  bp_pool_answer solve(const std::vector<uint32_t>& left, const std::vector<uint32_t>& copies,
                       uint32_t bins, budget_record& budget) override {
    const int rows = model_.numberRows();
    for (int k = 0; k < rows; k++) {
      model_.setRowLower(k, left[k]);
      model_.setRowUpper(k, left[k]);
    }
    for (uint32_t j = 0; j < cols_.size(); j++)
      if (upper_[j] != copies[j]) model_.setColumnUpper(static_cast<int>(j), upper_[j] = copies[j]);
    // The first LP by the primal simplex, from the artificial basis; the
    // rest by the dual simplex from the last basis (the same rows, other
    // right-hand sides and bounds), keeping its factorization and work areas.
    if (solved_) model_.dual(0, 7);
    else model_.primal(0, 1);
    solved_ = true;
    budget.spend(static_cast<uint64_t>(model_.numberIterations() + 2) *
                 (cols_.entry.size() + static_cast<uint64_t>(rows) * 16));
    bp_pool_answer a;
    if (!model_.isProvenOptimal()) return a;  // no proof, no guide
    const double* dual = model_.dualRowSolution();
    bp_pool_check(std::vector<double>(dual, dual + rows), left, copies, cols_, bins, &a);
    const double* primal = model_.primalColumnSolution();
    a.x.assign(primal, primal + cols_.size());
    return a;
  }

 private:
  const bp_columns& cols_;
  std::vector<uint32_t> upper_;  // the column bounds the model has
  bool solved_ = false;
  ClpSimplex model_;
};

}  // namespace

std::unique_ptr<bp_pool_lp> bp_make_pool_lp(const std::vector<bp_kind>& kinds,
                                            const bp_columns& cols) {
  return std::make_unique<clp_pool_lp>(kinds, cols);
}

}  // namespace pako::place

#else

namespace pako::place {

std::unique_ptr<bp_pool_lp> bp_make_pool_lp(const std::vector<bp_kind>& kinds,
                                            const bp_columns& cols) {
  return bp_make_own_pool_lp(kinds, cols);
}

}  // namespace pako::place

#endif
