// The drives of a run. A drive letter names a host directory that plays
// the role of a diskette drive's root (volume_kind.h says which kinds there
// are):
//   PAKO_DRIVE_<L>       the directory (or block device) that is drive <L>:
//   PAKO_DRIVE_<L>_SIZE  optional: a folder volume of this many bytes (a count
//                        with an optional K, M, G or T suffix, e.g. 1440K)
// The host file system has no letter: names without a mapped "X:" prefix
// are host paths (names.h).
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "volume/temp_record.h"

namespace pako::volume {

class drive;
class volume_kind;

// Parses "1440K", "2M", "4G", "1T", "1474560": decimal digits and an optional
// binary suffix. Returns false on anything else, or past 64 bits.
bool parse_size(const char* text, uint64_t* bytes);

// Why a drive cannot be used at all: not mapped, a size that is no size, a
// value that is neither a directory nor a block device.
struct drive_failure {
  enum kind_t { NONE, UNMAPPED, BAD_SIZE, BAD_VALUE } kind = NONE;
  int error = 0;
  std::string value;  // the variable's value, resolved
};

// The run's drives, A to Z. Main thread; read-only once the writer thread
// runs. Not copied or moved: each drive keeps what the registry tells it.
class drives {
 public:
  drives();
  ~drives();
  drives(const drives&) = delete;
  drives& operator=(const drives&) = delete;

  // Maps every drive as the environment says, each directory resolved
  // once, relative to the working directory of the moment (later host
  // chdirs must not move a drive).
  void load_environment();
  // Maps drive `letter` (A to Z) to a volume of this kind: what a test
  // gives the run instead of the environment.
  drive& map(char letter, std::unique_ptr<volume_kind> kind);
  // The drive `letter` (A to Z), or nullptr with *why when it cannot be
  // used.
  drive* find(char letter, drive_failure* why = nullptr) const;
  // What the run still needs (its pending sources): no drive ever removes
  // it as a left-over. Set before the first drive is looked at.
  void set_needed(needed_files needed) { needed_ = std::move(needed); }

 private:
  static constexpr int COUNT = 26;
  void load(int i);

  needed_files needed_;
  std::unique_ptr<drive> drive_[COUNT];
  drive_failure failure_[COUNT];
};

}  // namespace pako::volume
