// The table of files to copy, in argument order. Filled by the main thread at
// start-up; afterwards only the main thread retires entries. The writer
// thread reads the size of the entry being copied, which never changes.
#pragma once

#include <stdint.h>

namespace pako::base {

// A count of bytes: file sizes, free space, totals.
using byte_count = uint64_t;

constexpr uint32_t MAX_FILES = 6000;
constexpr byte_count MAX_FILE_SIZE = 3500000;

struct file_table_record {
  // Heap copies of the file arguments; an empty name marks an entry done or
  // dropped. Never freed, never reordered. Main thread writes and reads.
  char* file_name[MAX_FILES] = {};
  // 1 to MAX_FILE_SIZE. Main thread writes at start-up; both threads read
  // (the writer thread the entry being copied).
  byte_count file_size[MAX_FILES] = {};
  uint32_t file_count = 0;  // main thread writes once at start-up, reads
  uint32_t files_left = 0;  // main thread only: counted down as entries retire
};

extern file_table_record file_table;

// How a retirement counts: the driver and the selector count files_left
// down; the planner's drops do not (the plan walk ends the run instead).
enum retire_count { RETIRE_COUNTED, RETIRE_UNCOUNTED };

// Retires an entry: empties its name and, when counted, counts files_left
// down. The one way an entry leaves the table.
void entry_retire(uint32_t index, retire_count how = RETIRE_COUNTED);
inline bool entry_pending(uint32_t index) {
  return file_table.file_name[index][0] != '\0';
}

}  // namespace pako::base
