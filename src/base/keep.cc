#include "base/keep.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/file_table.h"
#include "platform/temp_record.h"

namespace pako::base {
namespace {

struct keep_record {
  // The file (device, inode) of each entry's source as it was when copying
  // began, sorted for lookup; an entry that could not be looked at has none.
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, uint32_t>> by_id;
  std::vector<copy_made> copies;
  // The latest of the copies on each file (device, inode), for lookup.
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> copy_by_id;
  // The copies by device and size, for volumes whose inode numbers do not
  // name files.
  std::multimap<std::pair<uint64_t, int64_t>, uint32_t> copy_by_size;
  // What the load saw of each entry's source, until keep_note_sources.
  std::vector<std::pair<uint64_t, uint64_t>> seen;
};

// Main thread. Process-wide because three steps that do not call each
// other ask it: the copier (what not to replace), the wipe (what not to
// delete) and the change (a volume already written).
keep_record keep;

std::pair<uint64_t, uint64_t> key_of(const platform::file_identity& id) {
  return {id.dev, id.ino};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void keep_note_sources() {
  uint32_t n = file_table.file_count;
  keep.by_id.clear();
  keep.copies.clear();
  keep.copies.reserve(n);
  keep.copy_by_id.clear();
  keep.copy_by_size.clear();
  const bool seen = keep.seen.size() == n;
  for (uint32_t i = 0; i < n; i++) {
    platform::file_identity id;
    if (!entry_pending(i)) continue;
    if (seen) keep.by_id.push_back({keep.seen[i], i});
    else if (platform::path_identify(file_table.file_name[i], &id) == 0)
      keep.by_id.push_back({key_of(id), i});
  }
  keep.seen.clear();
  std::sort(keep.by_id.begin(), keep.by_id.end());
}

void keep_sources_seen(std::vector<std::pair<uint64_t, uint64_t>> ids) {
  keep.seen = std::move(ids);
}

int32_t keep_pending_source(const platform::file_identity& id, int32_t except) {
  auto first = std::lower_bound(keep.by_id.begin(), keep.by_id.end(),
                                std::make_pair(key_of(id), uint32_t{0}));
  for (auto it = first; it != keep.by_id.end() && it->first == key_of(id); ++it) {
    int32_t index = static_cast<int32_t>(it->second);
    if (index != except && entry_pending(it->second)) return index;
  }
  return -1;
}

namespace {

// Asked only for a file that a record proves a dead run's temporary:
// rare, so the names are looked up then.
bool needed_by_run(const platform::file_identity& id) {
  for (uint32_t i = 0; i < file_table.file_count; i++) {
    platform::file_identity now;
    if (entry_pending(i) && platform::path_identify(file_table.file_name[i], &now) == 0 &&
        platform::same_file(now, id))
      return true;
  }
  return false;
}

}  // namespace

void keep_guard_sources() { platform::temp_record_guard(needed_by_run); }

void keep_note_copy(const std::string& dest, const platform::file_identity& file,
                    const platform::file_identity& source) {
  const uint32_t at = static_cast<uint32_t>(keep.copies.size());
  keep.copy_by_id[key_of(file)] = at;
  keep.copy_by_size.insert({{file.dev, file.size}, at});
  keep.copies.push_back({dest, file, source});
}

const copy_made* keep_copy_of(const platform::file_identity& id, bool stable_ids) {
  if (!stable_ids) {
    // The same file looked up by another name has another number: what
    // is left to know it by is its volume, size and time, and those of
    // a copy this run made there. A stranger alike in all three is kept
    // too, which costs a volume at worst.
    auto [from, to] = keep.copy_by_size.equal_range({id.dev, id.size});
    const copy_made* latest = nullptr;  // the multimap keeps them in order
    for (auto it = from; it != to; ++it)
      if (same_time(keep.copies[it->second].file.mtime, id.mtime))
        latest = &keep.copies[it->second];
    return latest;
  }
  auto it = keep.copy_by_id.find(key_of(id));
  if (it == keep.copy_by_id.end()) return nullptr;
  const copy_made& c = keep.copies[it->second];
  if (platform::same_file(c.file, id) && c.file.size == id.size &&
      same_time(c.file.mtime, id.mtime))
    return &c;
  return nullptr;
}

bool keep_volume_written() {
  for (const copy_made& c : keep.copies) {
    platform::file_identity now;
    if (platform::path_identify(c.dest.c_str(), &now) == 0 && S_ISREG(now.mode) &&
        now.size == c.file.size && same_time(now.mtime, c.file.mtime))
      return true;
  }
  return false;
}

}  // namespace pako::base
