#include "place/bp_pool.h"

#ifdef PAKO_HAVE_CLP

#include <coin/ClpSimplex.hpp>
#include <coin/CoinPackedMatrix.hpp>

namespace pako::place {
namespace {

// Every kind has an artificial column of its own, so the LP is never
// infeasible; their cost keeps them out wherever the pool covers.
constexpr double ARTIFICIAL = 1000;

// The LP holds the artificial columns and the pool's columns priced in so
// far: at each node it is solved, the pool priced at its duals and the
// columns of negative reduced cost added, until there are none. A pool
// of a hundred thousand columns and more is so priced in one pass over it,
// while CLP's simplex works on the few hundred that matter.
class clp_pool_lp : public bp_pool_lp {
 public:
  clp_pool_lp(const std::vector<bp_kind>& kinds, const bp_columns& cols)
      : cols_(cols), in_lp_(cols.size(), 0) {
    const int rows = static_cast<int>(kinds.size());
    std::vector<int> start, index;
    std::vector<double> value, obj, lo, up;
    for (int k = 0; k < rows; k++) {
      start.push_back(static_cast<int>(index.size()));
      index.push_back(k);
      value.push_back(1);
      obj.push_back(ARTIFICIAL);
    }
    start.push_back(static_cast<int>(index.size()));
    lo.assign(rows, 0);
    up.assign(rows, COIN_DBL_MAX);
    std::vector<double> rlo(rows, 0), rup(rows, 0);
    CoinPackedMatrix matrix(true, rows, rows, static_cast<CoinBigIndex>(index.size()),
                            value.data(), index.data(), start.data(), nullptr);
    model_.setLogLevel(0);
    model_.loadProblem(matrix, lo.data(), up.data(), obj.data(), rlo.data(), rup.data());
    model_.setDualBound(1e7);
  }

  bp_pool_answer solve(const std::vector<uint32_t>& left, const std::vector<uint32_t>& copies,
                       uint32_t bins, budget_record& budget) override {
    const int rows = model_.numberRows();
    for (int k = 0; k < rows; k++) {
      model_.setRowLower(k, left[k]);
      model_.setRowUpper(k, left[k]);
    }
    for (size_t c = 0; c < pool_of_.size(); c++)
      model_.setColumnUpper(rows + static_cast<int>(c), copies[pool_of_[c]]);
    bp_pool_answer a;
    // The right-hand sides and bounds changed: the dual simplex from the
    // last basis; columns added: the primal simplex, also from it.
    bool added = pool_of_.empty();
    std::vector<double> y(rows);
    for (;;) {
      if (added) model_.primal(0);
      else model_.dual(0);
      budget.spend(static_cast<uint64_t>(model_.numberIterations() + 2) *
                   (static_cast<uint64_t>(model_.getNumElements()) + rows * 16ull));
      if (!model_.isProvenOptimal() || budget.over) return a;  // no proof, no guide
      const double* dual = model_.dualRowSolution();
      y.assign(dual, dual + rows);
      std::vector<uint32_t> more = bp_pool_price(y, copies, cols_, in_lp_, PRICE_MOST, budget);
      if (more.empty()) break;
      add(more, copies);
      added = true;
    }
    bp_pool_check(y, left, copies, cols_, bins, &a);
    const double* primal = model_.primalColumnSolution();
    a.x.assign(cols_.size(), 0);
    for (size_t c = 0; c < pool_of_.size(); c++) a.x[pool_of_[c]] = primal[rows + c];
    return a;
  }

 private:
  static constexpr size_t PRICE_MOST = 200;  // columns added per pass, at most

  void add(const std::vector<uint32_t>& more, const std::vector<uint32_t>& copies) {
    std::vector<int> start, index;
    std::vector<double> value, obj, lo, up;
    for (uint32_t j : more) {
      start.push_back(static_cast<int>(index.size()));
      for (uint32_t e = cols_.first[j]; e < cols_.first[j + 1]; e++) {
        index.push_back(static_cast<int>(cols_.entry[e].first));
        value.push_back(cols_.entry[e].second);
      }
      obj.push_back(1);
      lo.push_back(0);
      up.push_back(copies[j]);
      in_lp_[j] = 1;
      pool_of_.push_back(j);
    }
    start.push_back(static_cast<int>(index.size()));
    model_.addColumns(static_cast<int>(more.size()), lo.data(), up.data(), obj.data(),
                      start.data(), index.data(), value.data());
  }

  const bp_columns& cols_;
  std::vector<uint8_t> in_lp_;     // per pool column: in the model
  std::vector<uint32_t> pool_of_;  // per model column past the artificial ones: its pool column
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
