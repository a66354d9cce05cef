// Trying harder: plan the arrangement of the whole set before copying, then
// hand the files out in plan order.
#pragma once

#include <stdint.h>

#include "run/file_table.h"

namespace pako::place {

using run::MAX_FILES;

struct plan_record {
  int32_t shuffle_order[MAX_FILES] = {};
  int32_t trial_disk[MAX_FILES] = {};
  int32_t plan_order[MAX_FILES] = {};
  int32_t plan_disk[MAX_FILES] = {};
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

}  // namespace pako::place
