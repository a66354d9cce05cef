// The table of files to copy, in argument order, and the limits on what it
// admits. Filled by the main thread at start-up; afterwards only the main
// thread retires entries. The writer thread reads the size of the entry
// being copied, which never changes.
#pragma once

#include <stdint.h>

namespace pako::base {

// A count of bytes: file sizes, free space, totals.
using byte_count = uint64_t;

// The defaults of PAKO_MAX_FILES and PAKO_MAX_FILE_SIZE: a diskette's world.
constexpr uint32_t MAX_FILES = 6000;
constexpr byte_count MAX_FILE_SIZE = 3500000;
// The most PAKO_MAX_FILES may ask for: indices are signed 32-bit.
constexpr uint32_t MAX_FILES_LIMIT = INT32_MAX;

struct limits_record {
  // Main thread: set at start-up from the environment, read-only afterwards.
  byte_count max_file_size = MAX_FILE_SIZE;  // largest file admitted
  uint32_t max_files = MAX_FILES;            // most entries in one run
};

// Process-wide: set once from the environment before anything else, then
// only read, by the loader, the selector and the probe alike.
extern limits_record limits;

// True when a limit is raised past what a diskette-era volume can report:
// free space is then reported uncapped.
inline bool free_uncapped() { return limits.max_file_size > INT32_MAX; }

struct file_table_record {
  // Heap copies of the file arguments, file_slots of them; an empty name
  // marks an entry done or dropped, a null one a slot not yet used. Names
  // are never freed, never reordered. Main thread writes and reads.
  char** file_name = nullptr;
  // 1 to limits.max_file_size. Main thread writes at start-up; both threads
  // read (the writer thread the entry being copied).
  byte_count* file_size = nullptr;
  uint32_t file_slots = 0;  // main thread only: grown by table_reserve
  uint32_t file_count = 0;  // main thread writes once at start-up, reads
  uint32_t files_left = 0;  // main thread only: counted down as entries retire
};

// Process-wide: every step of a run works on its entries, and the writer
// thread reads the size of the one being copied; written at start-up, then
// only retired (main thread).
extern file_table_record file_table;

// Makes room for at least n entries (the first MAX_FILES need no
// allocation), keeping those there; new slots are null. Returns false when
// memory runs out, with the table as it was.
bool table_reserve(uint32_t n);
// Empties every slot (the names are not freed) and both counts. For tests.
void table_clear();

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
