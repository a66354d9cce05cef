#include "volume/keep.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/file_table.h"
#include "volume/names.h"

namespace pako::volume {
namespace {

std::pair<uint64_t, uint64_t> key_of(const platform::file_identity& id) {
  return {id.dev, id.ino};
}

// Spreads a key over a table's slots.
size_t slot_of(std::pair<uint64_t, uint64_t> key, size_t slots) {
  uint64_t h = key.first * 0x9E3779B97F4A7C15ull ^ (key.second + 0x632BE59BD9B4E019ull) *
                                                      0xC2B2AE3D27D4EB4Full;
  return static_cast<size_t>(h ^ (h >> 29)) & (slots - 1);
}

}  // namespace

void keep::index_add(copy_index* x, uint32_t at) const {
  if (2 * (x->used + 1) > x->slots.size()) {
    std::vector<uint32_t> old = std::move(x->slots);
    x->slots.assign(old.empty() ? 64 : 2 * old.size(), 0);
    x->used = 0;
    for (uint32_t slot : old)
      if (slot) index_add(x, slot - 1);
  }
  const std::pair<uint64_t, uint64_t> key = x->key(copies_[at]);
  for (size_t i = slot_of(key, x->slots.size());; i = (i + 1) & (x->slots.size() - 1)) {
    uint32_t& slot = x->slots[i];
    if (slot == 0) {
      slot = at + 1;
      x->used++;
      return;
    }
    if (x->latest_only && x->key(copies_[slot - 1]) == key) {
      slot = at + 1;
      return;
    }
  }
}

template <class visit>
void keep::index_find(const copy_index& x, std::pair<uint64_t, uint64_t> key,
                      visit found) const {
  if (x.slots.empty()) return;
  for (size_t i = slot_of(key, x.slots.size()); x.slots[i] != 0;
       i = (i + 1) & (x.slots.size() - 1))
    if (x.key(copies_[x.slots[i] - 1]) == key) found(x.slots[i] - 1);
}

copy_made keep::shown(const made& m) const {
  copy_made c;
  if (m.dest != NO_DEST) c.dest = dests_.c_str() + m.dest;
  c.file.dev = m.dev;
  c.file.ino = m.ino;
  c.file.size = m.size;
  c.file.mtime = {static_cast<time_t>(m.mtime_sec), static_cast<long>(m.mtime_nsec)};
  c.file.mode = S_IFREG;
  c.source.dev = m.source_dev;
  c.source.ino = m.source_ino;
  return c;
}

void keep::note_sources() {
  uint32_t n = table_.count();
  by_id_.clear();
  by_id_.reserve(n);
  copies_.clear();
  // At most one a source: made room for once, not by doubling.
  copies_.reserve(n);
  dests_.clear();
  // Their names, "X:" and the leaf at least (more under a directory).
  size_t names = 0;
  for (uint32_t i = 0; i < n; i++) names += strlen(table_.leaf_in_name(i)) + 3;
  dests_.reserve(names);
  by_file_.slots.clear();
  by_file_.used = 0;
  by_size_.slots.clear();
  by_size_.used = 0;
  by_size_made_ = false;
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
  // Past 4 GiB of names (never met: a run would need far more memory than
  // that for its table) a copy's name is not kept, and volume_written does
  // not see it.
  const bool kept = dests_.size() + dest.size() + 1 < NO_DEST;
  copies_.push_back({file.dev, file.ino, file.size, file.mtime.tv_sec,
                     static_cast<int32_t>(file.mtime.tv_nsec),
                     kept ? static_cast<uint32_t>(dests_.size()) : NO_DEST, source.dev,
                     source.ino});
  if (kept) dests_.append(dest.c_str(), dest.size() + 1);
  index_add(&by_file_, at);
  if (by_size_made_) index_add(&by_size_, at);
}

std::optional<copy_made> keep::copy_of(const platform::file_identity& id,
                                       bool stable_ids) const {
  std::optional<uint32_t> latest;
  auto same_time_as_id = [&](uint32_t at) {
    const made& m = copies_[at];
    if (m.mtime_sec == id.mtime.tv_sec && m.mtime_nsec == id.mtime.tv_nsec &&
        (!latest || at > *latest))
      latest = at;
  };
  if (!stable_ids) {
    // The same file looked up by another name has another number: what
    // is left to know it by is its volume, size and time, and those of
    // a copy this run made there. A stranger alike in all three is kept
    // too, which costs a volume at worst.
    if (!by_size_made_) {
      for (uint32_t at = 0; at < copies_.size(); at++) index_add(&by_size_, at);
      by_size_made_ = true;
    }
    index_find(by_size_, {id.dev, static_cast<uint64_t>(id.size)}, same_time_as_id);
  } else {
    index_find(by_file_, key_of(id), [&](uint32_t at) {
      if (copies_[at].size == id.size) same_time_as_id(at);
    });
  }
  if (!latest) return std::nullopt;
  return shown(copies_[*latest]);
}

bool keep::volume_written() const {
  for (const made& m : copies_) {
    platform::file_identity now;
    if (m.dest != NO_DEST && name_identify(drives_, dests_.c_str() + m.dest, &now) == 0 && S_ISREG(now.mode) &&
        now.size == m.size && now.mtime.tv_sec == m.mtime_sec &&
        now.mtime.tv_nsec == m.mtime_nsec)
      return true;
  }
  return false;
}

}  // namespace pako::volume
