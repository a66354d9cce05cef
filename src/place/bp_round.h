// The pattern LP rounded down, for sets of many items and few weights (a
// large file table, where the search's other uses of the LP are left out):
// the LP over the weights, started from the bins of the best plan so far,
// gives each bin content a share; the whole bins of every share are taken
// as they stand, and the few items they leave are packed by a search of
// their own. The LP's optimum is at most a bin per weight above the
// whole bins, so the plan ends within a few bins of its bound.
#pragma once

#include <stdint.h>

#include <vector>

#include "place/bp_solver.h"

namespace pako::place {

// Packs `w` into bins of `capacity` within `limits`: per item its bin into
// *bin, the work spent into *steps; returns the bins used (the whole
// search, bp_solve, as binpack.cc hands it over).
using bp_pack_fn = uint32_t (*)(const std::vector<bp_units>& w, bp_units capacity,
                                const bp_limits& limits, std::vector<uint32_t>* bin,
                                uint64_t* steps);

// Rounds the residual's LP after at most `lp_work` steps and `lp_share` of
// the time left, and packs what is left with `rest_share` of the time left
// then by `pack`; the plan is offered to `s`, and the LP's bound kept.
void bp_round(solver_record& s, uint64_t lp_work, double lp_share, double rest_share,
              bp_pack_fn pack);

}  // namespace pako::place
