// Closing the gap between the bound and the best plan. With the pattern
// LP solved to its optimum and its duals in whole numbers, every bin of a
// plan with t bins has a reduced cost, and they add up to t * most - the
// total value, the gap: so no bin whose reduced cost is above the gap is
// in any such plan. Where the LP is tight, as on the sets built to defeat
// heuristics, few bins are left; an exact cover of the items by t of them
// is a plan (the optimum), and a search that runs out of them proves that
// no plan of t bins exists, whatever the LP's bound says.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "place/bp_budget.h"
#include "place/bp_lp.h"
#include "place/bp_solver.h"

namespace pako::place {

enum class bp_cover_outcome { FOUND, NONE, UNKNOWN };
enum class bp_pool_solver { BEST, OWN, NONE };  // the LP at the nodes: CLP's if built in

struct bp_cover_result {
  bp_cover_outcome outcome = bp_cover_outcome::UNKNOWN;
  std::vector<std::vector<uint32_t>> bins;  // FOUND: per bin, a count per kind
};

struct bp_cover_limits {
  uint64_t stop = UINT64_MAX;  // the step at which to give up
  size_t most_columns = 30000;  // bins within the gap, at most
  uint64_t seed = 1;
  bp_pool_solver solver = bp_pool_solver::BEST;
};

// Covers `kinds` (heaviest first) with `target` bins of `capacity` or
// fewer, or proves that nothing does (NONE), by the bins within the gap of
// the dual solution `price` (per item of each kind, >= 0), whose most
// valuable bin is worth `most` (exactly: the knapsack's optimum). UNKNOWN
// when there are more such bins than the limits allow or the steps ran
// out.
bp_cover_result bp_cover(const std::vector<bp_kind>& kinds, bp_units capacity, uint32_t target,
                         const std::vector<uint64_t>& price, uint64_t most, budget_record& budget,
                         const bp_cover_limits& limits);

// Looks for a plan of the residual in one bin fewer than its best, or a
// proof that none exists, until the step `stop`, with at most
// `most_columns` bins within the gap. A plan found is offered to `s`; a
// proof raises s.bound to the best plan's count.
void bp_close(solver_record& s, uint64_t stop, size_t most_columns);

}  // namespace pako::place
