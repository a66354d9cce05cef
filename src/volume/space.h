// What a measurement of the volume in a drive finds, and whether an error
// says the drive is empty.
#pragma once

#include <stdint.h>

#include <string>

#include "volume/file_system.h"
#include "volume/mount_table.h"

namespace pako::volume {

// Whether an error of present, readable or open says that no volume is in
// the drive (nothing mounted, no folder, a symbolic link in its place),
// rather than that looking failed (no descriptor left, no permission, an
// I/O error): only the first is an empty drive.
bool volume_absent(int error);

// What a measurement found. free is what an ordinary user may still write;
// total is free plus what is really in use; in_use counts what the files
// and directories on it take (their blocks, at least their sizes), without
// what belongs to the file system itself (lost+found at a mount's root),
// and only up to just past the limit the caller gave. unit is the
// allocation unit; metadata says whether a file costs the volume more
// than its units (block maps, directory entries: a mounted file system).
struct volume_space {
  uint64_t free = 0;
  uint64_t total = 0;
  uint64_t in_use = 0;
  uint64_t unit = 0;
  bool metadata = false;
  // Mounted read-only: nothing can be written there.
  bool read_only = false;
  // Files that can still be made (free inodes for an ordinary user);
  // UINT64_MAX where the file system sets no such count.
  uint64_t names = UINT64_MAX;
  // Free 32-byte entries of a root directory of fixed size (FAT12 and
  // FAT16: 224 on a floppy, 512 on most others), where the boot sector can
  // be read; UINT64_MAX otherwise.
  uint64_t root_entries = UINT64_MAX;
  fs_family family = fs_family::OTHER;
  volume_id id;
};

// A measurement that could not read something below the root: the error
// and the path below the root ("" for the root itself).
struct volume_problem {
  int error = 0;
  std::string path;
};

}  // namespace pako::volume
