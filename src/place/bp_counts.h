// Subset counts of a multiset of weights, per sum up to a capacity, kept
// modulo a prime and updated by one item at a time: the tables behind the
// searches over full bins (bp_perfect.h, bp_glue.h). A count is zero (no
// subset) or, but for a chance of about 2^-61, a true count when it is
// small; where a zero proves something it is checked exactly
// (bp_reachable, bp_glue.h).
#pragma once

#include <stdint.h>

#include <algorithm>

#include "place/bp_types.h"

namespace pako::place {

constexpr uint64_t COUNT_MOD = (uint64_t{1} << 61) - 1;

// Without branches (the table loops are the searches' hot spot): a
// negative difference shows in the top bit.
inline uint64_t add_mod(uint64_t a, uint64_t b) {
  uint64_t s = a + b - COUNT_MOD;
  return s + (COUNT_MOD & (0 - (s >> 63)));
}
inline uint64_t sub_mod(uint64_t a, uint64_t b) {
  uint64_t d = a - b;
  return d + (COUNT_MOD & (0 - (d >> 63)));
}

// The subset counts t[0..c] without one item of weight w: upwards, each
// entry less the updated one w below. In runs of w entries, which do not
// overlap what they read.
inline void count_without(uint64_t* t, bp_units w, bp_units c) {
  for (bp_units lo = w; lo <= c; lo += w) {
    uint64_t* __restrict to = t + lo;
    const uint64_t* __restrict from = t + lo - w;
    const bp_units n = std::min(w, c + 1 - lo);
    for (bp_units i = 0; i < n; i++) to[i] = sub_mod(to[i], from[i]);
  }
}

// And with one more: downwards, each entry plus the old one w below.
inline void count_with(uint64_t* t, bp_units w, bp_units c) {
  for (bp_units top = c + 1; top > w;) {
    const bp_units lo = std::max(w, top - w);
    uint64_t* __restrict to = t + lo;
    const uint64_t* __restrict from = t + lo - w;
    for (bp_units i = 0; i < top - lo; i++) to[i] = add_mod(to[i], from[i]);
    top = lo;
  }
}

}  // namespace pako::place
