// The target drive and the probe of the diskette in it.
#pragma once

#include <stdint.h>

#include "base/file_table.h"
#include "platform/drives.h"

namespace pako::place {

constexpr uint32_t BLANK_SLACK = 1024;  // bytes a blank diskette may use

// Main thread only: the writer thread never probes nor names the target.
struct target_record {
  // Written once at start-up by the driver; read by the copier, the change
  // and the wipe (main thread).
  char target_drive = 0;       // upper-case letter
  // Written and read by the best-fit selector: its latest probe.
  base::byte_count free_bytes = 0;
  // Written by every successful probe; read by the selector: the whole
  // capacity of the volume measured last.
  base::byte_count total_bytes = 0;
  // Written by every probe; read by the selector, the driver's /H change
  // loop and require_blank: the diskette last probed is blank.
  int32_t blank_flag = 0;
  // /H: written once by require_blank; read by the planner. Free bytes of
  // the first blank diskette.
  int64_t blank_capacity = 0;
  // Written by every probe that finds a volume; read by the change step,
  // which waits for another one: the volume measured last.
  platform::volume_id volume;
  bool volume_known = false;
  // Written by every successful probe; read by the planner: the allocation
  // unit in bytes (0 before any probe), and whether a file costs the volume
  // file-system metadata beyond its units (a mounted volume; a folder volume
  // counts units only).
  uint32_t unit_bytes = 0;
  bool file_metadata = false;
};

extern target_record target;

// One allocation query of the target drive. Returns its free bytes (at most
// 2 GiB - 1 unless base::free_uncapped()), or -1 when no readable diskette
// is in the drive; sets blank_flag (never after a failed query), and
// unit_bytes and file_metadata after a successful one. No output, no
// allocation.
int64_t probe_diskette();

// Ends the run through fatal, naming the variable to set, when the target
// drive is not mapped or its _SIZE is no size. Called before the first use
// of the drive.
void require_drive();

}  // namespace pako::place
