#include "base/file_table.h"

#include <string.h>

#include <new>

#include "platform/heap.h"

namespace pako::base {

file_table::~file_table() { clear(); }

bool file_table::add(const char* name, byte_count size) {
  size_t n = strlen(name) + 1;
  char* copy = static_cast<char*>(platform::mem_alloc(n));
  if (!copy) return false;
  memcpy(copy, name, n);
  try {
    entries.push_back({copy, size});
  } catch (const std::bad_alloc&) {
    platform::mem_free(copy);
    return false;
  }
  return true;
}

void file_table::clear() {
  for (file_entry& e : entries) platform::mem_free(e.name);
  entries.clear();
  files_left = 0;
}

void file_table::retire(uint32_t i, retire_count how) {
  entries[i].name[0] = '\0';
  if (how == RETIRE_COUNTED) files_left--;
}

void file_table::unretire(uint32_t i, const char* name) {
  // Retiring emptied the name in place: its room is still the name's.
  entries[i].name[0] = name[0];
  files_left++;
}

}  // namespace pako::base
