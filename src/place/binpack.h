// One-dimensional bin packing: the fewest bins of one capacity for a set of
// items, by lower bounds (L2, bp_bound.h, and the pattern LP, bp_lp.h),
// dominance reductions, constructive packings and an exact search for small
// sets (bp_solver.h), and for the rest rounds of dives on the LP
// (bp_dive.h) and a local search (bp_cns.h). Pure logic: the only platform
// service used is the clock, read between work steps.
#pragma once

#include <stdint.h>

#include <vector>

#include "place/bp_bound.h"
#include "place/bp_types.h"

namespace pako::place {

struct bp_result {
  std::vector<uint32_t> bin;  // per item: its bin from 0, or BP_UNPLACED
  uint32_t bins = 0;          // bins used; 0 when no item can be placed
  uint32_t bound = 0;         // the best lower bound found
  uint64_t steps = 0;         // work spent after the first plan was known
  bool proven = false;        // bins is the optimum
};

// Packs `weights` into bins of `capacity` (> 0). Items of weight 0 go into
// bin 0; items over capacity stay BP_UNPLACED. `start`, when given, is a
// plan to improve on (per item a bin number below start_bins, BP_UNPLACED
// exactly for the items over capacity, no bin over capacity); it is the
// first candidate, and only plans with fewer bins replace it and are
// reported. Stops as soon as a plan meets the lower bound, or at the
// deadline or the step limit. Memory O(n) beyond small fixed tables and the
// LP's, which has a fixed ceiling (see bp_lp.h).
bp_result bp_solve(const std::vector<bp_units>& weights, bp_units capacity,
                   const bp_limits& limits,
                   const std::vector<uint32_t>* start = nullptr,
                   uint32_t start_bins = 0);

}  // namespace pako::place
