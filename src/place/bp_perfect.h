// The search for a perfect packing: every bin filled to exactly its
// capacity. Where the weights add up to a whole number of bins and that
// number is the lower bound, any optimal plan is such a packing, and a
// search that builds only full bins prunes far more than one that may leave
// room: each bin is one item (the one with the fewest ways to be completed)
// and an exact completion of it from the items left, found from a table of
// the number of subsets reaching each sum.
#pragma once

#include <stdint.h>

#include <vector>

#include "place/binpack.h"
#include "place/bp_budget.h"

namespace pako::place {

// Beyond this capacity (its tables take a few words per unit) the search
// is not tried.
constexpr bp_units PERFECT_CAPACITY = bp_units{1} << 20;

// Looks for `bins` bins each holding exactly `capacity` of `w` (which must
// sum to bins * capacity, or the result is false at once). Restarts with
// a few completions moved at random until one succeeds, the budget is
// over, the step `stop` is reached or a restart has tried all it would try.
// On success, bin[i] is item i's bin (0..bins-1) and the result is true.
// Deterministic for the seed and the budget's steps.
bool bp_perfect_search(const std::vector<bp_units>& w, bp_units capacity, uint32_t bins,
                       budget_record& budget, uint64_t stop, uint64_t seed,
                       std::vector<uint32_t>* bin);

}  // namespace pako::place
