// What copying a file came to, and what copies are made with.
#pragma once

#include <stdint.h>

#include <string>

#include "platform/files.h"

namespace pako::base {
struct file_table;
}  // namespace pako::base

namespace pako::volume {
class drive;
class drives;
class keep;
}  // namespace pako::volume

namespace pako::copy {

constexpr uint32_t CHUNK_SIZE = 65536;
constexpr uint32_t WRITER_STACK = 20000;

// What copying one file came to.
enum class copy_outcome {
  // On the volume completely: from copyfile, written whole and waiting for
  // the volume's commit; from commit_volume, committed.
  COPIED,
  // Not copied: the destination cannot or must not be replaced, a chunk was
  // given up, the flush failed, or the copy read back differs. The
  // destination is as it was and the source stays, even under /M.
  SKIPPED,
  // Not copied, and not given up: the file cannot stand on this volume (its
  // name is taken by another file's copy of this run, or it is larger than
  // the file system allows) and waits for another one.
  NOT_HERE,
  // Not copied: the volume can take no file at all (no name left for one,
  // or it cannot be written). The file waits for the next volume.
  VOLUME_SPENT,
  // Reading the source failed (copy_result::error says how).
  READ_FAILED,
};

// What copying one file came to, and what its source was.
struct copy_result {
  copy_outcome outcome = copy_outcome::SKIPPED;
  int error = 0;                   // READ_FAILED: the error number
  uint32_t index = 0;              // the file table entry
  std::string name;                // the source's name (the table's is emptied)
  std::string dest;                // "A:NAME"
  platform::file_identity source;  // the source as it was opened
  // Every byte of the source as opened went into the copy, and it did not
  // change meanwhile.
  bool source_unchanged = false;
  // SKIPPED: why the file is not on the volume.
  std::string failure;
  // COPIED under /V, but not read back from the medium itself: why. Such a
  // copy does not count as verified: listed, and its source stays.
  std::string unverified;
  // The first byte of the entry's name in the table, which retiring the
  // entry empties (base::file_table::unretire puts it back).
  char name_first = 0;
  uint64_t bytes = 0;  // what the copy holds: the source's bytes as read
  // COMMITTED under /V: the SHA-256 of the copy, in hexadecimal.
  std::string sha256;
};

// What copies are made with: the files, the run's record of what must not
// be overwritten, the drives names resolve through, and the options that
// shape a copy. All the run's, outliving every copy.
struct copy_context {
  const base::file_table& table;
  volume::keep& keep;
  const volume::drives& drives;
  bool verify = false;  // /V: each copy is read back before it counts
  bool move = false;    // /M: the source goes once its copy is on the medium
  bool keep_times = false;  // /S: copies and directories take their sources' times
  // The names of the run's copies are apart on the volume they go onto
  // (place::selector::names_apart): set by the driver before each copy.
  bool names_apart = false;
};

}  // namespace pako::copy
