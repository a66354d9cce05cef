// The probe of the volume in the target drive: its free space, whether it
// is blank, and whether a readable one is there at all.
#pragma once

#include <stdint.h>

#include "base/file_table.h"
#include "volume/file_cost.h"
#include "volume/file_system.h"
#include "volume/in_drive.h"

namespace pako::volume {
class drive;
class drives;
}  // namespace pako::volume

namespace pako::place {

using volume::BLANK_SLACK;

// What the latest probe of a volume found.
struct probe_result {
  // A readable volume that this run may use is in the drive; everything
  // below is as after a failed probe when not.
  bool in_drive = false;
  // Free bytes (at most 2 GiB - 1 unless the limits are raised).
  base::byte_count free_bytes = 0;
  // The volume has at most BLANK_SLACK bytes in use.
  bool blank_flag = false;
  // The allocation unit in bytes (0 after a failed probe), and whether a
  // file costs the volume file-system metadata beyond its units (a mounted
  // volume; a folder volume counts units only).
  uint32_t unit_bytes = 0;
  bool file_metadata = false;
  // Nothing can be written there (mounted read-only).
  bool read_only = false;
  // Files that can still be made there; UINT64_MAX: no count of its own.
  uint64_t names = UINT64_MAX;
  // Free 32-byte entries of a root directory of fixed size (FAT12, FAT16);
  // UINT64_MAX where the root can grow.
  uint64_t root_entries = UINT64_MAX;
  volume::fs_family family = volume::fs_family::OTHER;
  // The largest file the file system takes; 0: no limit known.
  uint64_t max_file_size = 0;
  // The whole capacity of the volume: what it holds when empty.
  base::byte_count total_bytes = 0;

  // What a file costs there is reckoned from this (volume/file_cost.h).
  volume::volume_shape shape() const {
    return {unit_bytes, file_metadata, family, names, root_entries};
  }
};

// One allocation query of the target volume. No output, no allocation.
// A volume that cannot be read below its root ends the run through fatal:
// waiting for a diskette would wait for ever. A volume another PAKO run
// holds is no diskette of this run (not in_drive, with a line saying so).
probe_result probe_diskette(volume::drive& target, const base::limits& limits);
// The same for the volume as a wipe would leave it: what its files take is
// counted free, and it is blank. For listing what a run under /W would do.
probe_result probe_as_wiped(volume::drive& target, const base::limits& limits);

// The target drive `letter` as the run uses it. Ends the run through
// fatal, naming the variable to set, when the drive is not mapped or its
// value or _SIZE makes no sense.
volume::drive& require_drive(const volume::drives& d, char letter);

// At start-up: a folder volume whose folder does not exist is said so
// (console and log), naming the variable; where the run cannot go on
// without the volume (`needed`: /H, /W, /N) it ends there through fatal.
// Otherwise the drive is empty and the run waits for the folder as for
// any volume.
void say_if_folder_missing(volume::drive& target, bool needed);

}  // namespace pako::place
