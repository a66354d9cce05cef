// A copy being written onto a volume, beside its destination in the
// volume's root.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "platform/files.h"
#include "volume/temporaries.h"

namespace pako::volume {

// A directory on the way to a copy's destination, from the volume's root
// down, as it is made where it is missing.
struct dest_dir {
  std::string name;
  uint32_t mode = 0777;    // its permission bits when made (the umask applies)
  bool keep_time = false;  // its modification time is set at the commit
  timespec mtime = {};
};

// Where a copy stands on a volume: its directories and its leaf.
struct dest_place {
  std::vector<dest_dir> dirs;
  std::string leaf;
  // The directories' names joined by "/", "" for the root.
  std::string dir_path() const;
};

// A directory a copy or a directory to make went into since the last
// commit: the commit sets its time and flushes it.
struct touched_dir {
  std::string path;  // below the root, joined by "/"
  bool keep_time = false;
  timespec mtime = {};
};

// A copy unnamed or under a hidden temporary name (temp_file), so that
// nothing half-written ever stands under its name. Only the drive that
// began it (and its volume kind) touches its fields.
struct volume_copy {
  temp_file temp;
  uint64_t counted = 0;  // bytes of it its volume counted as written (grew)
  uint64_t limit = 0;    // folder volume: offset it may grow to, last look
  platform::file_identity origin;  // the caller's: what the copy is made from
  bool verify = false;   // keep the SHA-256 of what is written
  uint64_t written = 0;  // bytes stored
  uint64_t sent = 0;     // bytes whose writeback copy_send has started
  uint64_t unseen = 0;   // of them, in an unnamed file: no walk of the volume sees them
  base::sha256 sum;      // of those bytes, when verifying
  bool keep_time = false;  // the copy takes mtime before it is closed
  timespec mtime = {};
  // Flushed before it was closed (where copies are flushed one by one):
  // the flush's error, 0 for none; -1: flushed with its group.
  int flushed = -1;
};

}  // namespace pako::volume
