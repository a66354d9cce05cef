// The work budget and the random numbers shared by the bin-packing search
// and its bounds.
#pragma once

#include <stdint.h>

#include "place/bp_types.h"
#include "platform/clock.h"

namespace pako::place {

constexpr uint64_t CLOCK_EVERY = 20000;  // work steps between clock reads

// xorshift64*: small, fast, and the same on every machine.
struct rng_record {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  uint32_t below(uint32_t n) {
    return static_cast<uint32_t>(((next() >> 32) * n) >> 32);
  }
};

// Counts work and tells when the budget is spent; the clock is read once per
// CLOCK_EVERY steps. A step is about a nanosecond of work or more, so the
// clock is read at least every few tens of microseconds.
struct budget_record {
  const bp_limits* limits;
  uint64_t steps = 0;
  uint64_t next_clock = CLOCK_EVERY;
  bool over = false;

  bool spend(uint64_t k) {
    steps += k;
    if (limits->max_steps && steps >= limits->max_steps) over = true;
    if (!over && limits->deadline_ms && steps >= next_clock) {
      next_clock = steps + CLOCK_EVERY;
      if (static_cast<int32_t>(platform::clock_ms() - limits->deadline_ms) >= 0)
        over = true;
    }
    return !over;
  }
};

}  // namespace pako::place
