#include <math.h>

#include "place/bp_pool.h"
#include "place/bp_simplex.h"

namespace pako::place {

// The LP over the pool by the small dense simplex of bp_simplex.h, solved
// at each node afresh from a basis of artificial columns (one per kind
// with items left, cost ARTIFICIAL), so that it is feasible at once, with
// the columns that served before; then the pool is priced at its duals and
// the columns of negative reduced cost added, until there are none.
class own_pool_lp : public bp_pool_lp {
 public:
  own_pool_lp(const std::vector<bp_kind>& kinds, const bp_columns& cols)
      : kinds_(kinds.size()), cols_(cols), in_lp_(cols.size(), 0) {}

  bp_pool_answer solve(const std::vector<uint32_t>& left, const std::vector<uint32_t>& copies,
                       uint32_t bins, budget_record& budget) override {
    constexpr double ARTIFICIAL = 100;
    constexpr size_t PRICE_MOST = 100;  // columns added per pass, at most
    bp_simplex lp;
    std::vector<uint32_t> row_of(kinds_, UINT32_MAX), start;
    for (uint32_t k = 0; k < kinds_; k++) {
      if (!left[k]) continue;
      row_of[k] = lp.m++;
      // Slightly perturbed, against degenerate pivots; the check uses the
      // true counts.
      lp.demand.push_back(left[k] + 1e-7 * (1 + (k * 7919u % 997u) / 997.0));
      start.push_back(lp.add(ARTIFICIAL, {{row_of[k], 1}}, false));
    }
    bp_pool_answer a;
    if (lp.m == 0 || !lp.start(start)) return a;
    std::vector<uint32_t> column_of;  // simplex column past the artificial ones -> pool column
    auto add = [&](uint32_t j) {
      std::vector<bp_simplex::entry> e;
      for (uint32_t i = cols_.first[j]; i < cols_.first[j + 1]; i++)
        e.push_back({row_of[cols_.entry[i].first], static_cast<double>(cols_.entry[i].second)});
      lp.add(1, std::move(e), true);
      column_of.push_back(j);
    };
    std::vector<uint8_t> here(cols_.size(), 0);
    for (uint32_t j : served_)
      if (copies[j]) {
        add(j);
        here[j] = 1;
      }
    budget.spend(cols_.size() + lp.m);
    std::vector<double> y(kinds_, 0);
    for (;;) {
      if (!lp.run(1e-9, budget, UINT64_MAX)) return a;
      lp.price();
      for (uint32_t k = 0; k < kinds_; k++)
        if (row_of[k] != UINT32_MAX) y[k] = lp.dual[row_of[k]];
      std::vector<uint32_t> more = bp_pool_price(y, copies, cols_, here, PRICE_MOST, budget);
      if (more.empty()) break;
      for (uint32_t j : more) {
        add(j);
        here[j] = 1;
        if (!in_lp_[j]) served_.push_back(j);
        in_lp_[j] = 1;
      }
    }
    bp_pool_check(y, left, copies, cols_, bins, &a);
    a.x.assign(cols_.size(), 0);
    for (uint32_t r = 0; r < lp.m; r++)
      if (lp.basis[r] >= lp.m) a.x[column_of[lp.basis[r] - lp.m]] = lp.x[r];
    return a;
  }

 private:
  uint32_t kinds_;
  const bp_columns& cols_;
  std::vector<uint8_t> in_lp_;     // per pool column: ever priced in
  std::vector<uint32_t> served_;   // those columns
};

std::unique_ptr<bp_pool_lp> bp_make_own_pool_lp(const std::vector<bp_kind>& kinds,
                                                const bp_columns& cols) {
  return std::make_unique<own_pool_lp>(kinds, cols);
}

}  // namespace pako::place
