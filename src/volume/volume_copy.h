// A copy being written onto a volume, beside its destination in the
// volume's root.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/files.h"
#include "volume/temporaries.h"

namespace pako::volume {

// A running checksum of a byte stream, the same however it is cut into
// pieces: what /V compares a copy read back from the medium with.
struct byte_sum {
  void add(const void* data, size_t n);
  uint64_t value() const;

  uint64_t h = 0x9e3779b97f4a7c15u;
  uint64_t tail = 0;  // up to 7 bytes not yet mixed in
  int tail_bytes = 0;
};

// A copy unnamed or under a hidden temporary name (temp_file), so that
// nothing half-written ever stands under its name. Only the drive that
// began it (and its volume kind) touches its fields.
struct volume_copy {
  temp_file temp;
  uint64_t counted = 0;  // bytes of it its volume counted as written (grew)
  uint64_t limit = 0;    // folder volume: offset it may grow to, last look
  platform::file_identity origin;  // the caller's: what the copy is made from
  bool verify = false;   // keep a checksum of what is written
  uint64_t written = 0;  // bytes stored
  uint64_t sent = 0;     // bytes whose writeback copy_send has started
  uint64_t unseen = 0;   // of them, in an unnamed file: no walk of the volume sees them
  byte_sum sum;          // of those bytes, when verifying
};

}  // namespace pako::volume
