// Choosing the next file: best fit by default, the plan under /H.
#pragma once

#include <stdint.h>

namespace pako::place {

constexpr int32_t SELECT_NEW_DISKETTE = -1;
constexpr int32_t SELECT_PLAN_DONE = -2;

// A file table index, SELECT_NEW_DISKETTE or SELECT_PLAN_DONE (under /H).
int32_t select_file();

// Probes the drive into target.free_bytes and chooses: the largest remaining
// file that has room on the diskette in the drive (ties to the higher
// index), or -1. On a blank diskette drops, with a message in table order,
// the files larger than its free space. With PAKO_MAX_FILES at its default
// this is best_fit_scan, otherwise best_fit_indexed.
int32_t best_fit_file();

// The two ways of choosing, for target.free_bytes and target.blank_flag as
// the latest probe left them; both choose and drop exactly alike. The scan
// looks at every entry; the index costs O(log n) per choice, amortized, once
// built at its first call from the table as it then stands (sizes never
// change afterwards; entries retired elsewhere are noticed as met). It falls
// back to the scan when there is no memory for it.
int32_t best_fit_scan();
int32_t best_fit_indexed();
// Forgets the index, for a table filled anew. For tests.
void best_fit_index_reset();

}  // namespace pako::place
