// The bin-packing optimum by brute force, for the tests of the search and
// its bounds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

#include "place/binpack.h"

namespace pako::place {

// Over subsets (Held-Karp style): the fewest bins for each set of items,
// then the least load in the last bin, for up to about 16 items of weight
// at most c.
inline uint32_t brute_force_bins(const std::vector<bp_units>& w, bp_units c) {
  const uint32_t n = static_cast<uint32_t>(w.size());
  std::vector<std::pair<uint32_t, bp_units>> best(size_t{1} << n, {UINT32_MAX, 0});
  best[0] = {0, c};  // no items: no bin, and "the last bin" counts as full
  for (uint32_t mask = 0; mask < (1u << n); mask++) {
    if (best[mask].first == UINT32_MAX) continue;
    for (uint32_t i = 0; i < n; i++) {
      if (mask >> i & 1) continue;
      auto [bins, load] = best[mask];
      if (load + w[i] <= c) {
        load += w[i];
      } else {
        bins++;
        load = w[i];
      }
      auto& slot = best[mask | 1u << i];
      if (std::make_pair(bins, load) < slot) slot = {bins, load};
    }
  }
  return best[(size_t{1} << n) - 1].first;
}

// Schoenfield's hBPP14 (capacity 1000): its LP bound (61) is below its
// optimum (62), which only an exhausted search for 61 bins proves.
inline std::vector<bp_units> hbpp14_weights() {
  return {696, 686, 686, 683, 675, 674, 670, 670, 669, 668, 665, 663, 663, 662, 657,
          653, 649, 649, 641, 632, 632, 627, 622, 621, 620, 619, 619, 614, 612, 608,
          606, 605, 603, 603, 599, 599, 598, 597, 597, 595, 593, 575, 566, 558, 556,
          551, 544, 544, 521, 518, 514, 514, 505, 499, 496, 494, 491, 491, 490, 484,
          480, 474, 473, 473, 466, 462, 462, 457, 448, 430, 430, 429, 423, 419, 408,
          405, 403, 399, 390, 389, 387, 383, 382, 381, 378, 370, 364, 359, 359, 358,
          341, 340, 339, 335, 335, 328, 323, 321, 320, 318, 305, 303, 303, 293, 290,
          286, 283, 273, 268, 263, 252, 239, 231, 230, 228, 224, 224, 221, 211, 211,
          210, 209, 208, 205, 197, 193, 193, 185, 184, 182, 173, 166, 142, 133, 123,
          120, 120, 115, 109, 95, 92, 77, 72, 69, 59, 57, 45, 40, 39, 32, 31, 29, 28,
          24, 22, 22, 22, 18, 17, 11};
}

}  // namespace pako::place
