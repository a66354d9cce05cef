// The types every part of the bin-packing search shares: weights, the
// limits of a run and its report of progress.
#pragma once

#include <stdint.h>

namespace pako::place {

using bp_units = uint64_t;  // item weights and the capacity, in whole units

constexpr uint32_t BP_UNPLACED = UINT32_MAX;  // an item heavier than a bin

// Called with the new bin count each time the search finds fewer bins.
using bp_report_fn = void (*)(uint32_t bins, void* context);

struct bp_limits {
  uint32_t deadline_ms = 0;  // platform::clock_ms() at which to stop; 0: none
  uint64_t max_steps = 0;    // work steps after which to stop; 0: none
  uint64_t seed = 1;         // the same seed and steps give the same plans
  bp_report_fn report = nullptr;
  void* context = nullptr;
};

}  // namespace pako::place
