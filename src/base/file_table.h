// The table of files to copy, in argument order, and the limits on what it
// admits. Owned by the run; filled by the main thread at start-up;
// afterwards only the main thread retires entries.
#pragma once

#include <stdint.h>

#include <vector>

namespace pako::base {

// A count of bytes: file sizes, free space, totals.
using byte_count = uint64_t;

// The defaults of PAKO_MAX_FILES and PAKO_MAX_FILE_SIZE: a diskette's world.
constexpr uint32_t MAX_FILES = 6000;
constexpr byte_count MAX_FILE_SIZE = 3500000;
// The most PAKO_MAX_FILES may ask for: indices are signed 32-bit.
constexpr uint32_t MAX_FILES_LIMIT = INT32_MAX;

// Set at start-up from the environment (run/options.h), read-only
// afterwards.
struct limits {
  byte_count max_file_size = MAX_FILE_SIZE;  // largest file admitted
  uint32_t max_files = MAX_FILES;            // most entries in one run
  // True when a limit is raised past what a diskette-era volume can
  // report: free space is then reported uncapped.
  bool free_uncapped() const { return max_file_size > INT32_MAX; }
};

// One file to copy.
struct file_entry {
  // A heap copy of the argument (platform::mem_alloc), owned by the table;
  // emptied once the entry is done or dropped, never freed before the
  // table goes.
  char* name = nullptr;
  byte_count size = 0;  // 1 to limits.max_file_size
};

// How a retirement counts: the driver and the selector count files_left
// down; the planner's drops do not (the plan walk ends the run instead).
enum retire_count { RETIRE_COUNTED, RETIRE_UNCOUNTED };

struct file_table {
  file_table() = default;
  ~file_table();
  file_table(const file_table&) = delete;
  file_table& operator=(const file_table&) = delete;

  // Appends an entry with a copy of `name`. False, with the table as it
  // was, when memory runs out.
  bool add(const char* name, byte_count size);
  // Removes every entry (freeing the names) and the count.
  void clear();

  uint32_t count() const { return static_cast<uint32_t>(entries.size()); }
  const char* name(uint32_t i) const { return entries[i].name; }
  byte_count size(uint32_t i) const { return entries[i].size; }
  bool pending(uint32_t i) const { return entries[i].name[0] != '\0'; }
  // Retires an entry: empties its name and, when counted, counts
  // files_left down. The one way an entry leaves the table.
  void retire(uint32_t i, retire_count how = RETIRE_COUNTED);
  // Puts a counted retirement back: the entry, retired with the name
  // `name`, is pending again (its copy did not stand after all).
  void unretire(uint32_t i, const char* name);

  // Main thread only. The writer thread is handed the name and size of the
  // file it writes (copy/copier.h), never the table.
  std::vector<file_entry> entries;
  uint32_t files_left = 0;  // counted down as entries retire
};

}  // namespace pako::base
