// The target drive and the probe of the diskette in it.
#pragma once

#include <stdint.h>

#include "base/file_table.h"

namespace pako::place {

constexpr uint32_t BLANK_SLACK = 1024;  // bytes a blank diskette may use

struct target_record {
  char target_drive = 0;       // upper-case letter, set once at start-up
  base::byte_count free_bytes = 0;  // the best-fit selector's latest probe
  int32_t blank_flag = 0;           // the diskette last probed is blank
  int64_t blank_capacity = 0;       // /H: free bytes of the first blank diskette
};

extern target_record target;

// One allocation query of the target drive. Returns its free bytes (at most
// 2 GiB - 1), or -1 when no readable diskette is in the drive; sets
// blank_flag (never after a failed query). No output, no allocation.
int64_t probe_diskette();

// Ends the run through fatal, naming the variable to set, when the target
// drive is not mapped or its _SIZE is no size. Called before the first use
// of the drive.
void require_drive();

}  // namespace pako::place
