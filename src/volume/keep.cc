#include "volume/keep.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/file_table.h"
#include "volume/names.h"

namespace pako::volume {
namespace {

std::pair<uint64_t, uint64_t> key_of(const platform::file_identity& id) {
  return {id.dev, id.ino};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void keep::note_sources() {
  uint32_t n = table_.count();
  by_id_.clear();
  copies_.clear();
  copies_.reserve(n);
  copy_by_id_.clear();
  copy_by_size_.clear();
  const bool seen = seen_.size() == n;
  for (uint32_t i = 0; i < n; i++) {
    platform::file_identity id;
    if (!table_.pending(i) || table_.is_dir(i)) continue;
    if (seen) by_id_.push_back({seen_[i], i});
    else if (name_identify(drives_, table_.path(i).c_str(), &id) == 0)
      by_id_.push_back({key_of(id), i});
  }
  seen_.clear();
  std::sort(by_id_.begin(), by_id_.end());
}

std::optional<uint32_t> keep::pending_source(const platform::file_identity& id,
                                             std::optional<uint32_t> except) const {
  auto first = std::lower_bound(by_id_.begin(), by_id_.end(),
                                std::make_pair(key_of(id), uint32_t{0}));
  for (auto it = first; it != by_id_.end() && it->first == key_of(id); ++it)
    if (it->second != except && table_.pending(it->second)) return it->second;
  return std::nullopt;
}

bool keep::needed(const platform::file_identity& id) const {
  for (uint32_t i = 0; i < table_.count(); i++) {
    platform::file_identity now;
    if (table_.pending(i) && !table_.is_dir(i) &&
        name_identify(drives_, table_.path(i).c_str(), &now) == 0 &&
        platform::same_file(now, id))
      return true;
  }
  return false;
}

void keep::note_copy(const std::string& dest, const platform::file_identity& file,
                     const platform::file_identity& source) {
  const uint32_t at = static_cast<uint32_t>(copies_.size());
  copy_by_id_[key_of(file)] = at;
  copy_by_size_.insert({{file.dev, file.size}, at});
  copies_.push_back({dest, file, source});
}

const copy_made* keep::copy_of(const platform::file_identity& id, bool stable_ids) const {
  if (!stable_ids) {
    // The same file looked up by another name has another number: what
    // is left to know it by is its volume, size and time, and those of
    // a copy this run made there. A stranger alike in all three is kept
    // too, which costs a volume at worst.
    auto [from, to] = copy_by_size_.equal_range({id.dev, id.size});
    const copy_made* latest = nullptr;  // the multimap keeps them in order
    for (auto it = from; it != to; ++it)
      if (same_time(copies_[it->second].file.mtime, id.mtime)) latest = &copies_[it->second];
    return latest;
  }
  auto it = copy_by_id_.find(key_of(id));
  if (it == copy_by_id_.end()) return nullptr;
  const copy_made& c = copies_[it->second];
  if (platform::same_file(c.file, id) && c.file.size == id.size &&
      same_time(c.file.mtime, id.mtime))
    return &c;
  return nullptr;
}

bool keep::volume_written() const {
  for (const copy_made& c : copies_) {
    platform::file_identity now;
    if (name_identify(drives_, c.dest.c_str(), &now) == 0 && S_ISREG(now.mode) &&
        now.size == c.file.size && same_time(now.mtime, c.file.mtime))
      return true;
  }
  return false;
}

}  // namespace pako::volume
