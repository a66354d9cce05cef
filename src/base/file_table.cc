#include "base/file_table.h"

#include <string.h>

#include "platform/heap.h"

namespace pako::base {

namespace {

// The default table needs no allocation: a diskette run's memory is as it
// always was.
char* first_names[MAX_FILES];
byte_count first_sizes[MAX_FILES];

}  // namespace

limits_record limits;
file_table_record file_table = {first_names, first_sizes, MAX_FILES, 0, 0};

bool table_reserve(uint32_t n) {
  if (n <= file_table.file_slots) return true;
  // Doubling keeps a table of n entries at O(n) copying in all.
  uint64_t slots = uint64_t{file_table.file_slots} * 2;
  if (slots < n) slots = n;
  if (slots > MAX_FILES_LIMIT) slots = MAX_FILES_LIMIT;
  auto* names = static_cast<char**>(platform::mem_alloc(slots * sizeof(char*)));
  auto* sizes = static_cast<byte_count*>(platform::mem_alloc(slots * sizeof(byte_count)));
  if (!names || !sizes) {
    platform::mem_free(names);
    platform::mem_free(sizes);
    return false;
  }
  const uint32_t old = file_table.file_slots;
  if (old > 0) {
    memcpy(names, file_table.file_name, old * sizeof(char*));
    memcpy(sizes, file_table.file_size, old * sizeof(byte_count));
  }
  memset(names + old, 0, (slots - old) * sizeof(char*));
  memset(sizes + old, 0, (slots - old) * sizeof(byte_count));
  if (file_table.file_name != first_names) platform::mem_free(file_table.file_name);
  if (file_table.file_size != first_sizes) platform::mem_free(file_table.file_size);
  file_table.file_name = names;
  file_table.file_size = sizes;
  file_table.file_slots = static_cast<uint32_t>(slots);
  return true;
}

void table_clear() {
  if (file_table.file_slots == 0) return;
  memset(file_table.file_name, 0, file_table.file_slots * sizeof(char*));
  memset(file_table.file_size, 0, file_table.file_slots * sizeof(byte_count));
  file_table.file_count = 0;
  file_table.files_left = 0;
}

void entry_retire(uint32_t index, retire_count how) {
  file_table.file_name[index][0] = '\0';
  if (how == RETIRE_COUNTED) file_table.files_left--;
}

}  // namespace pako::base
