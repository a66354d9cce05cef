// The search for a packing into the bound's bins with little or no room
// left: where the weights fill the bins of the lower bound exactly (or to
// within a small total room), a plan that meets the bound leaves no room in
// any bin (or only that room in all), and a search that builds only such
// bins prunes far more than one that may leave room anywhere. Each bin is
// one item (the one with the fewest ways to be completed) and a completion
// of it from the items left, found from a table of the number of subsets
// reaching each sum.
#pragma once

#include <stdint.h>

#include <vector>

#include "place/bp_types.h"
#include "place/bp_budget.h"

namespace pako::place {

// Beyond this capacity (its tables take a few words per unit) the search
// is not tried.
constexpr bp_units PERFECT_CAPACITY = bp_units{1} << 20;

// Looks for a packing of `w` (heaviest first or in any order) into at most
// `bins` bins of `capacity`. Tried only when bins * capacity - sum(w), the
// room all bins may leave together, is at most an eighth of a bin (else the
// result is 0 at once). Restarts with a few completions moved at random
// until one succeeds, the budget is over, the step `stop` is reached or a
// restart has tried all it would try. On success bin[i] is item i's bin and
// the result is the number of bins (> 0); else 0. Deterministic for the
// seed and the budget's steps.
uint32_t bp_perfect_search(const std::vector<bp_units>& w, bp_units capacity, uint32_t bins,
                           budget_record& budget, uint64_t stop, uint64_t seed,
                           std::vector<uint32_t>* bin);

}  // namespace pako::place
