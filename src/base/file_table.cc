#include "base/file_table.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "platform/heap.h"

namespace pako::base {

namespace {

char* copy_of(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(platform::mem_alloc(n));
  if (copy) memcpy(copy, text, n);
  return copy;
}

// The part after the last "/" or "\" (the host's separator and the
// drive's; a colon does not separate).
const char* leaf_part(const char* name) {
  const char* leaf = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\') leaf = p + 1;
  return leaf;
}

}  // namespace

file_table::~file_table() { clear(); }

char* file_table::name_copy(const char* name) {
  constexpr size_t BLOCK = 64 * 1024;
  const size_t n = strlen(name) + 1;
  if (n > block_left_) {
    const size_t size = std::max(BLOCK, n);
    char* block = static_cast<char*>(platform::mem_alloc(size));
    if (!block) return nullptr;
    try {
      name_blocks_.push_back(block);
    } catch (const std::bad_alloc&) {
      platform::mem_free(block);
      return nullptr;
    }
    block_at_ = block;
    block_left_ = size;
  }
  char* copy = block_at_;
  memcpy(copy, name, n);
  block_at_ += n;
  block_left_ -= n;
  return copy;
}

bool file_table::add(const char* name, byte_count size, uint32_t dir, uint8_t kind) {
  char* copy = name_copy(name);
  if (!copy) return false;
  try {
    entries.push_back({copy, size, dir, kind});
  } catch (const std::bad_alloc&) {
    return false;  // its bytes stay in the block until the table goes
  }
  return true;
}

uint32_t file_table::add_dir(const dir_entry& d, const char* name, const char* source) {
  dir_entry e = d;
  e.name = copy_of(name);
  e.source = source ? copy_of(source) : nullptr;
  if (!e.name || (source && !e.source)) {
    platform::mem_free(e.name);
    platform::mem_free(e.source);
    return NO_DIR;
  }
  try {
    dirs.push_back(e);
  } catch (const std::bad_alloc&) {
    platform::mem_free(e.name);
    platform::mem_free(e.source);
    return NO_DIR;
  }
  return static_cast<uint32_t>(dirs.size() - 1);
}

void file_table::clear() {
  for (char* block : name_blocks_) platform::mem_free(block);
  name_blocks_.clear();
  block_at_ = nullptr;
  block_left_ = 0;
  for (dir_entry& d : dirs) {
    platform::mem_free(d.name);
    platform::mem_free(d.source);
  }
  entries.clear();
  dirs.clear();
  files_left = 0;
}

void file_table::retire(uint32_t i, retire_count how) {
  entries[i].name[0] = '\0';
  if (how == RETIRE_COUNTED) files_left--;
}

std::string file_table::dir_path(uint32_t d) const {
  const dir_entry& e = dirs[d];
  if (e.source || e.parent == NO_DIR) return e.source ? e.source : e.name;
  std::string up = dir_path(e.parent);
  if (!up.empty() && up.back() != '/') up += '/';
  return up + e.name;
}

std::string file_table::path(uint32_t i) const {
  const file_entry& e = entries[i];
  if (e.kind == file_entry::NAMED) return e.name;
  std::string up = dir_path(e.dir);
  if (e.kind == file_entry::EMPTY_DIR) return up;
  if (!up.empty() && up.back() != '/') up += '/';
  return up + e.name;
}

std::vector<uint32_t> file_table::dirs_of(uint32_t i) const {
  std::vector<uint32_t> chain;
  for (uint32_t d = entries[i].dir; d != NO_DIR; d = dirs[d].parent)
    if (dirs[d].name[0]) chain.push_back(d);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::string file_table::leaf(uint32_t i) const { return leaf_in_name(i); }

const char* file_table::leaf_in_name(uint32_t i) const {
  const file_entry& e = entries[i];
  switch (e.kind) {
    case file_entry::NAMED: return leaf_part(e.name);
    case file_entry::FOUND: return e.name;
    default: return "";
  }
}

std::string file_table::volume_path(uint32_t i, char sep) const {
  std::string out;
  for (uint32_t d : dirs_of(i)) {
    out += dirs[d].name;
    out += sep;
  }
  return out + leaf(i);
}

void file_table::unretire(uint32_t i, char first) {
  // Retiring emptied the name in place: its room is still the name's.
  entries[i].name[0] = first;
  files_left++;
}

}  // namespace pako::base
