// What the folder passes share (folder_plan.cc, folder_cuts.cc): volumes
// being filled with their directories and names counted, and the groups of
// a plan's entries by folder. Internal to those passes.
#pragma once

#include <stdint.h>

#include <unordered_map>
#include <vector>

#include "place/tree_pack.h"

namespace pako::place::folder {

inline constexpr uint32_t NONE = NO_VOLUME;
inline constexpr uint64_t NO_FIT = UINT64_MAX;

inline uint64_t key(uint32_t a, uint32_t b) { return static_cast<uint64_t>(a) << 32 | b; }

// The folder entry k's file belongs to (its volume directory in a tree),
// NONE for a file named directly or a directory to make.
inline uint32_t folder_of(const tree_pack& p, uint32_t k) {
  const uint32_t e = p.entries[k];
  if (!p.table.found(e) || p.table.is_dir(e)) return NONE;
  return p.model.entry_dir[e];
}

// Volumes being filled: what each holds, with its directories counted once
// and its names.
class bins {
 public:
  explicit bins(const tree_pack& p) : p_(p), bin_(p.size(), NONE) {}

  uint32_t count() const { return static_cast<uint32_t>(load_.size()); }
  uint32_t open() {
    load_.push_back(0);
    return count() - 1;
  }
  uint64_t load(uint32_t b) const { return load_[b]; }
  uint64_t room(uint32_t b) const { return p_.capacity - load_[b]; }
  uint32_t bin_of(uint32_t k) const { return bin_[k]; }

  // What entry k would add to volume b, NO_FIT when its name is taken there.
  uint64_t cost(uint32_t k, uint32_t b) const {
    const uint32_t e = p_.entries[k];
    const uint32_t name = p_.model.name_id[e];
    if (name != NO_NAME && names_.count(key(b, name))) return NO_FIT;
    uint64_t c = p_.units[k];
    for (uint32_t v = p_.model.entry_dir[e]; v != NO_DIR; v = p_.model.parent[v]) {
      if (dirs_.count(key(b, v))) break;
      c += p_.dir_units[v];
    }
    return c;
  }
  bool fits(uint32_t k, uint32_t b) const {
    uint64_t c = cost(k, b);
    return c != NO_FIT && c <= room(b);
  }

  void add(uint32_t k, uint32_t b) {
    load_[b] += cost(k, b);
    const uint32_t e = p_.entries[k];
    for (uint32_t v = p_.model.entry_dir[e]; v != NO_DIR; v = p_.model.parent[v]) dirs_[key(b, v)]++;
    const uint32_t name = p_.model.name_id[e];
    if (name != NO_NAME) names_[key(b, name)]++;
    bin_[k] = b;
  }

  void remove(uint32_t k) {
    const uint32_t b = bin_[k];
    const uint32_t e = p_.entries[k];
    load_[b] -= p_.units[k];
    for (uint32_t v = p_.model.entry_dir[e]; v != NO_DIR; v = p_.model.parent[v]) {
      auto it = dirs_.find(key(b, v));
      if (--it->second == 0) {
        dirs_.erase(it);
        load_[b] -= p_.dir_units[v];
      }
    }
    const uint32_t name = p_.model.name_id[e];
    if (name != NO_NAME) {
      auto it = names_.find(key(b, name));
      if (--it->second == 0) names_.erase(it);
    }
    bin_[k] = NONE;
  }

  // The volume where k fits with the least room left, NONE when none.
  uint32_t best_fit(uint32_t k) const {
    uint32_t best = NONE;
    uint64_t best_room = NO_FIT;
    for (uint32_t b = 0; b < count(); b++) {
      uint64_t c = cost(k, b);
      if (c == NO_FIT || c > room(b)) continue;
      if (room(b) - c < best_room) best_room = room(b) - c, best = b;
    }
    return best;
  }

  // Puts k where it fits best, on a new volume where none has room.
  void place_best(uint32_t k) {
    uint32_t b = best_fit(k);
    add(k, b == NONE ? open() : b);
  }

  tree_plan plan() const { return bin_; }

 private:
  const tree_pack& p_;
  std::vector<uint64_t> load_;
  std::unordered_map<uint64_t, uint32_t> dirs_;   // (volume, directory): entries below it
  std::unordered_map<uint64_t, uint32_t> names_;  // (volume, name): entries under it
  std::vector<uint32_t> bin_;
};

// The planned entries, the largest first (ties to the higher index).
std::vector<uint32_t> largest_first(const tree_pack& p);
// The folders of a plan, each with its entries; files outside every folder
// one group each.
std::vector<std::vector<uint32_t>> groups_of(const tree_pack& p);
// Tries to put every entry of `group` not on b onto b; true when all went,
// else everything as it was.
bool move_all(bins& v, const std::vector<uint32_t>& group, uint32_t b);
// The volumes of a plan, filled.
bins bins_of(const tree_pack& p, const tree_plan& plan);

}  // namespace pako::place::folder
