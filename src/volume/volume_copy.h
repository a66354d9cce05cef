// A copy being written onto a volume, beside its destination in the
// volume's root.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/sha256.h"
#include "platform/files.h"
#include "volume/temporaries.h"

namespace pako::volume {

// A copy unnamed or under a hidden temporary name (temp_file), so that
// nothing half-written ever stands under its name. Only the drive that
// began it (and its volume kind) touches its fields.
struct volume_copy {
  temp_file temp;
  uint64_t counted = 0;  // folder volume: bytes of it counted as used
  uint64_t limit = 0;    // folder volume: offset it may grow to, last look
  platform::file_identity origin;  // the caller's: what the copy is made from
  bool verify = false;   // keep the SHA-256 of what is written
  uint64_t written = 0;  // bytes stored
  uint64_t sent = 0;     // bytes whose writeback copy_send has started
  uint64_t unseen = 0;   // of them, in an unnamed file: no walk of the volume sees them
  base::sha256 sum;      // of those bytes, when verifying
};

}  // namespace pako::volume
