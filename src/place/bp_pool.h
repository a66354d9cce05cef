// A fixed set of bins (columns) over the kinds of a residual, and the LP
// over them at the nodes of a search that covers the items exactly with
// such bins: the fewest bins, every kind covered as often as it has items
// left. Its bound is taken only from a dual solution in whole numbers
// checked exactly, so rounding in the LP costs strength, never soundness.
#pragma once

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

#include "place/bp_budget.h"
#include "place/bp_lp.h"
#include "place/bp_types.h"

namespace pako::place {

// Column j's (kind, count) entries are entry[first[j]] up to
// entry[first[j + 1]]; rc[j] is its reduced cost, items[j] and load[j]
// the items it holds and their weight.
struct bp_columns {
  std::vector<uint32_t> first{0};
  std::vector<std::pair<uint32_t, uint32_t>> entry;
  std::vector<uint64_t> rc;
  std::vector<uint32_t> items;
  std::vector<bp_units> load;
  size_t size() const { return rc.size(); }
};

constexpr int64_t BP_POOL_ONE = int64_t{1} << 30;  // a bin, in the units of the duals below

// What the LP says of a node: no cover within the bins (refuted), or its
// value per column, its duals in whole numbers (BP_POOL_ONE a bin) and the
// slack they leave: no column whose reduced cost 1 - price . a (in those
// units) exceeds the slack is in any cover within the bins.
struct bp_pool_answer {
  bool refuted = false;
  std::vector<double> x;
  std::vector<int64_t> price;
  __int128 slack = 0;
};

class bp_pool_lp {
 public:
  virtual ~bp_pool_lp() = default;
  // The LP for `left` items of each kind with at most copies[j] of column j
  // (0: left out), for a cover by at most `bins` columns.
  virtual bp_pool_answer solve(const std::vector<uint32_t>& left,
                               const std::vector<uint32_t>& copies, uint32_t bins,
                               budget_record& budget) = 0;
};

// The LP for `cols` over `kinds`: CLP's where it is built in, else our own.
std::unique_ptr<bp_pool_lp> bp_make_pool_lp(const std::vector<bp_kind>& kinds,
                                            const bp_columns& cols);
std::unique_ptr<bp_pool_lp> bp_make_own_pool_lp(const std::vector<bp_kind>& kinds,
                                                const bp_columns& cols);

// The pool's columns that may serve (copies > 0), are not in the LP yet
// (in_lp[j] == 0) and have a negative reduced cost 1 - y . a_j at the
// duals `y`: at most `most` of them, the most negative first.
std::vector<uint32_t> bp_pool_price(const std::vector<double>& y,
                                    const std::vector<uint32_t>& copies, const bp_columns& cols,
                                    const std::vector<uint8_t>& in_lp, size_t most,
                                    budget_record& budget);

// The exact check of the duals `y` (per kind), into *a: for any y, a cover
// x of `left` by columns of cost 1 has
//   sum x = y . left + sum x_j (1 - y . a_j),
// at least y . left plus u_j (1 - y . a_j) over the columns whose reduced
// cost is negative, u_j their copies; in whole numbers (y scaled to
// BP_POOL_ONE) exactly.
void bp_pool_check(const std::vector<double>& y, const std::vector<uint32_t>& left,
                   const std::vector<uint32_t>& copies, const bp_columns& cols, uint32_t bins,
                   bp_pool_answer* a);

}  // namespace pako::place
