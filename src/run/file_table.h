// The table of files to copy, in argument order.
#pragma once

#include <stdint.h>

namespace pako::run {

constexpr uint32_t MAX_FILES = 6000;
constexpr uint32_t MAX_FILE_SIZE = 3500000;

struct file_table_record {
  // Heap copies of the file arguments; an empty name marks an entry done or
  // dropped. Never freed, never reordered.
  char* file_name[MAX_FILES] = {};
  uint32_t file_size[MAX_FILES] = {};  // 1 to MAX_FILE_SIZE
  uint32_t file_count = 0;
  uint32_t files_left = 0;
};

extern file_table_record file_table;

// Takes the switches and files from argv[1] .. argv[argc - 2], fills the
// table from index 0, prints and logs the totals line, and returns the number
// of entries. May end the run through fatal.
uint32_t load_file_info(int argc, char** argv);

// Retires an entry: empties its name. Does not touch files_left.
void entry_retire(uint32_t index);
inline bool entry_pending(uint32_t index) {
  return file_table.file_name[index][0] != '\0';
}

}  // namespace pako::run
