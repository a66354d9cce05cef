// What the selector hands the driver: the next file to copy, or that a new
// diskette is needed, or (under /H) that the plan is walked to its end.
#pragma once

#include <stdint.h>

namespace pako::place {

struct selection {
  enum kind_t { COPY_FILE, NEW_DISKETTE, PLAN_DONE } kind = NEW_DISKETTE;
  uint32_t index = 0;  // COPY_FILE: the file table entry

  static selection file(uint32_t index) { return {COPY_FILE, index}; }
  static selection new_diskette() { return {NEW_DISKETTE, 0}; }
  static selection plan_done() { return {PLAN_DONE, 0}; }
};

}  // namespace pako::place
