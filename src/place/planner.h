// Trying harder: plan the arrangement of the whole set before copying, then
// hand the files out in plan order.
#pragma once

#include <stdint.h>

#include "base/file_table.h"

namespace pako::place {

using base::MAX_FILES;

// Main thread only.
struct plan_record {
  // The search's scratch for a trial: written and read by the planner.
  int32_t shuffle_order[MAX_FILES] = {};
  int32_t trial_disk[MAX_FILES] = {};
  // The best plan: written by the planner, read by the plan walker.
  int32_t plan_order[MAX_FILES] = {};
  int32_t plan_disk[MAX_FILES] = {};
  // The walker's place in the plan: written and read by the walker.
  int32_t plan_position = -1;
  int32_t plan_current_disk = 1;
};

extern plan_record plan;

// The program's own generator: state = state * 1103515245 + 12345, yielding
// bits 16 to 30.
void rng_seed(uint32_t seed);
int32_t rng_next();

// Probes the drive, records blank_capacity, and ends the run through fatal
// when the diskette is not blank.
void require_blank();
// Searches for the arrangement; fills plan_order and plan_disk.
void plan_arrangement();
// The next entry of the plan, -1 where a new diskette begins, -2 at the end.
int32_t next_planned_file();

// Exact x % n for x < 2^15 and 0 < n <= 2^16 by multiply and shift, with
// r = mod_reciprocal(n): the generator's draws need no division.
inline uint64_t mod_reciprocal(uint32_t n) {
  return ((uint64_t{1} << 32) + n - 1) / n;
}
inline uint32_t mod_fast(uint32_t x, uint32_t n, uint64_t r) {
  return x - static_cast<uint32_t>((x * r) >> 32) * n;
}

// Packs the pending entries the way the default mode would onto blank
// diskettes of `capacity` bytes: the largest remaining file that fits (ties
// to the higher index), diskette after diskette. Fills order[0..file_count)
// with the entries in copy order (empty entries last) and disk[] per entry
// (0 for empty ones and for ones larger than `capacity`, which must be > 0);
// returns the diskettes used (1 when nothing is placed).
int32_t default_pack(int32_t capacity, int32_t* order, int32_t* disk);

// The search's trial kernel, for the bench: trial_prepare takes the file
// table's sizes and the capacity; trial_run shuffles with the generator and
// packs by next fit, returning the diskettes needed, or `limit` as soon as
// the count reaches it.
// trial_record replays the trial that started at generator state `state`
// into shuffle_order and trial_disk, makes it the plan (plan_order,
// plan_disk) and returns its diskettes; the generator ends where that trial
// left it.
void trial_prepare(int32_t capacity);
int32_t trial_run(int32_t limit);
int32_t trial_record(uint32_t state);

}  // namespace pako::place
