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

}  // namespace pako::place
