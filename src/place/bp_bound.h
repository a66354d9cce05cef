// The Martello-Toth L2 lower bound of bin packing.
#pragma once

#include <stdint.h>

#include <vector>

#include "place/bp_types.h"

namespace pako::place {

// Martello and Toth's L2 for weights in any order (each at most capacity,
// capacity > 0); at least ceil(sum / capacity). O(n log n).
uint32_t bp_bound_l2(const std::vector<bp_units>& weights, bp_units capacity);

// The same for weights sorted heaviest first: O(n).
uint32_t bp_bound_l2_sorted(const std::vector<bp_units>& w, bp_units capacity);

// First position in w (non-increasing) whose weight is at most x.
uint32_t bp_first_at_most(const std::vector<bp_units>& w, bp_units x);

}  // namespace pako::place
