// The probe of the volume in the target drive: its free space, whether it
// is blank, and whether a readable one is there at all.
#pragma once

#include <stdint.h>

#include "base/file_table.h"
#include "platform/volume.h"

namespace pako::place {

constexpr uint32_t BLANK_SLACK = 1024;  // bytes a blank diskette may use

// What the latest probe of a volume found.
struct probe_result {
  // Free bytes (at most 2 GiB - 1 unless base::free_uncapped()), or -1 when
  // no readable diskette is in the drive.
  int64_t free_bytes = -1;
  // The volume has at most BLANK_SLACK bytes in use (never after a failed
  // probe).
  bool blank_flag = false;
  // The allocation unit in bytes (0 after a failed probe), and whether a
  // file costs the volume file-system metadata beyond its units (a mounted
  // volume; a folder volume counts units only).
  uint32_t unit_bytes = 0;
  bool file_metadata = false;
  // The whole capacity of the volume: what it holds when empty.
  base::byte_count total_bytes = 0;
};

// One allocation query of the target volume. No output, no allocation.
// A volume that cannot be read below its root ends the run through fatal:
// waiting for a diskette would wait for ever. A volume another PAKO run
// holds is no diskette of this run (free_bytes -1, with a line saying so).
probe_result probe_diskette(platform::volume& target);
// The same for the volume as a wipe would leave it: what its files take is
// counted free, and it is blank. For listing what a run under /W would do.
probe_result probe_as_wiped(platform::volume& target);

// The target drive `letter` as the run uses it. Ends the run through
// fatal, naming the variable to set, when the drive is not mapped or its
// value or _SIZE makes no sense.
platform::volume& require_drive(char letter);

}  // namespace pako::place
