// Choosing the next file: best fit by default, the plan under /H.
#pragma once

#include <stdint.h>

namespace pako::place {

constexpr int32_t SELECT_NEW_DISKETTE = -1;
constexpr int32_t SELECT_PLAN_DONE = -2;

// A file table index, SELECT_NEW_DISKETTE or SELECT_PLAN_DONE (under /H).
int32_t select_file();

// The largest remaining file that has room on the diskette in the drive (ties
// to the higher index), or -1. On a blank diskette drops, with a message, the
// files larger than its free space.
int32_t best_fit_file();

}  // namespace pako::place
