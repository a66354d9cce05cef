#include "place/folder_plan.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "place/skip_links.h"

namespace pako::place {

namespace {

constexpr uint32_t NONE = UINT32_MAX;
constexpr uint64_t NO_FIT = UINT64_MAX;

uint64_t key(uint32_t a, uint32_t b) { return static_cast<uint64_t>(a) << 32 | b; }

// The folder entry k's file belongs to (its volume directory in a tree),
// NONE for a file named directly or a directory to make.
uint32_t folder_of(const tree_pack& p, uint32_t k) {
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
std::vector<uint32_t> largest_first(const tree_pack& p) {
  std::vector<uint32_t> order(p.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&p](uint32_t a, uint32_t b) {
    if (p.units[a] != p.units[b]) return p.units[a] > p.units[b];
    return p.entries[a] > p.entries[b];
  });
  return order;
}

// The folders of a plan, each with its entries; files outside every folder
// one group each.
std::vector<std::vector<uint32_t>> groups_of(const tree_pack& p) {
  std::unordered_map<uint32_t, uint32_t> at;
  std::vector<std::vector<uint32_t>> groups;
  for (uint32_t k = 0; k < p.size(); k++) {
    const uint32_t f = folder_of(p, k);
    if (f == NONE) {
      groups.push_back({k});
      continue;
    }
    auto [it, fresh] = at.insert({f, static_cast<uint32_t>(groups.size())});
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(k);
  }
  return groups;
}

// Tries to put every entry of `group` not on b onto b; true when all went,
// else everything as it was.
bool move_all(bins& v, const std::vector<uint32_t>& group, uint32_t b) {
  std::vector<std::pair<uint32_t, uint32_t>> moved;  // entry, from
  for (uint32_t k : group) {
    const uint32_t from = v.bin_of(k);
    if (from == b) continue;
    if (from != NONE) v.remove(k);
    if (!v.fits(k, b)) {
      if (from != NONE) v.add(k, from);
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        v.remove(it->first);
        if (it->second != NONE) v.add(it->first, it->second);
      }
      return false;
    }
    v.add(k, b);
    moved.push_back({k, from});
  }
  return true;
}

bins bins_of(const tree_pack& p, const tree_plan& plan) {
  bins v(p);
  uint32_t n = plan_volumes(plan);
  for (uint32_t b = 0; b < n; b++) v.open();
  for (uint32_t k = 0; k < p.size(); k++)
    if (plan[k] != NONE) v.add(k, plan[k]);
  return v;
}

}  // namespace

uint64_t tree_pack::whole(uint32_t k) const {
  uint64_t c = units[k];
  for (uint32_t v = model.entry_dir[entries[k]]; v != NO_DIR; v = model.parent[v]) c += dir_units[v];
  return c;
}

uint32_t plan_volumes(const tree_plan& plan) {
  uint32_t n = 0;
  for (uint32_t b : plan)
    if (b != NONE) n = std::max(n, b + 1);
  return n;
}

bool plan_holds(const tree_pack& p, const tree_plan& plan) {
  bins v(p);
  for (uint32_t b = 0; b < plan_volumes(plan); b++) v.open();
  for (uint32_t k = 0; k < p.size(); k++) {
    if (plan[k] == NONE || !v.fits(k, plan[k])) return false;
    v.add(k, plan[k]);
  }
  return true;
}

uint32_t folders_split(const tree_pack& p, const tree_plan& plan) {
  std::unordered_set<uint64_t> pieces;
  std::unordered_map<uint32_t, uint32_t> volumes;
  for (uint32_t k = 0; k < p.size(); k++) {
    const uint32_t f = folder_of(p, k);
    if (f == NONE || plan[k] == NONE) continue;
    if (pieces.insert(key(f, plan[k])).second) volumes[f]++;
  }
  uint32_t split = 0;
  for (auto& [f, n] : volumes) split += n > 1;
  return split;
}

tree_plan pack_largest_first(const tree_pack& p) {
  const std::vector<uint32_t> order = largest_first(p);
  const uint32_t m = static_cast<uint32_t>(order.size());
  skip_links left;  // slots not yet placed
  skip_init(left, m);
  bins v(p);
  uint32_t placed = 0;
  // A volume gives up the search for a file that fits after this many that
  // do not for their directories or names alone.
  constexpr uint32_t TRIES = 64;
  while (placed < m) {
    const uint32_t b = v.open();
    for (;;) {
      const uint64_t room = v.room(b);
      // The first slot whose file is no larger than the room.
      uint32_t p0 = static_cast<uint32_t>(
          std::partition_point(order.begin(), order.end(),
                               [&](uint32_t k) { return p.units[k] > room; }) -
          order.begin());
      uint32_t at = skip_find(left, p0), tries = 0;
      while (at < m && !v.fits(order[at], b) && ++tries < TRIES) at = skip_find(left, at + 1);
      if (at >= m || !v.fits(order[at], b)) break;
      v.add(order[at], b);
      skip_use(left, at, at + 1);
      placed++;
    }
    // A file that fits no blank volume would open volumes for ever.
    if (v.load(b) == 0) {
      uint32_t at = skip_find(left, 0);
      v.add(order[at], b);
      skip_use(left, at, at + 1);
      placed++;
    }
  }
  return v.plan();
}

tree_plan plan_repair(const tree_pack& p, const tree_plan& plan) {
  bins v(p);
  for (uint32_t b = 0; b < plan_volumes(plan); b++) v.open();
  std::vector<uint32_t> homeless;
  for (uint32_t k : largest_first(p)) {
    if (plan[k] != NONE && v.fits(k, plan[k])) v.add(k, plan[k]);
    else homeless.push_back(k);
  }
  for (uint32_t k : homeless) v.place_best(k);
  return v.plan();
}

tree_plan pack_folders(const tree_pack& p, uint32_t volumes) {
  std::vector<std::vector<uint32_t>> groups = groups_of(p);
  std::vector<uint64_t> size(groups.size(), 0), files(groups.size(), 0);
  for (size_t g = 0; g < groups.size(); g++) {
    for (uint32_t k : groups[g]) files[g] += p.units[k];
    // Its files and its directories once.
    const uint32_t k0 = groups[g][0];
    size[g] = files[g] + p.whole(k0) - p.units[k0];
  }
  std::vector<uint32_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return size[a] > size[b]; });
  bins v(p);
  // The volumes by their room: a folder fits for certain where the room
  // holds it with all its directories, and may fit where it holds its
  // files alone; among those, the least room left wins.
  std::set<std::pair<uint64_t, uint32_t>> by_room;
  for (uint32_t b = 0; b < volumes; b++) by_room.insert({v.room(v.open()), b});
  std::vector<uint32_t> loose;
  for (uint32_t g : order) {
    uint32_t best = NONE;
    uint64_t best_room = NO_FIT;
    auto consider = [&](uint32_t b) {
      if (!move_all(v, groups[g], b)) return;
      if (v.room(b) < best_room) best_room = v.room(b), best = b;
      for (uint32_t k : groups[g]) v.remove(k);
    };
    auto it = by_room.lower_bound({files[g], 0});
    for (; it != by_room.end() && it->first < size[g]; ++it) consider(it->second);
    if (it != by_room.end()) consider(it->second);
    if (best == NONE) {
      loose.insert(loose.end(), groups[g].begin(), groups[g].end());
      continue;
    }
    by_room.erase({v.room(best), best});
    move_all(v, groups[g], best);
    by_room.insert({v.room(best), best});
  }
  std::stable_sort(loose.begin(), loose.end(),
                   [&p](uint32_t a, uint32_t b) { return p.units[a] > p.units[b]; });
  for (uint32_t k : loose) v.place_best(k);
  return v.plan();
}

std::vector<std::vector<uint32_t>> folder_items(const tree_pack& p, uint32_t loose) {
  std::vector<std::vector<uint32_t>> groups = groups_of(p);
  std::vector<uint32_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return groups[a].size() > groups[b].size();
  });
  std::vector<std::vector<uint32_t>> items;
  uint32_t loosened = 0;
  for (uint32_t g : order) {
    uint64_t size = 0;
    for (uint32_t k : groups[g]) size += p.units[k];
    const bool whole = groups[g].size() == 1 ||
                       (size + p.whole(groups[g][0]) - p.units[groups[g][0]] <= p.capacity &&
                        loosened >= loose);
    if (!whole && groups[g].size() > 1) loosened++;
    if (whole) {
      items.push_back(groups[g]);
    } else {
      for (uint32_t k : groups[g]) items.push_back({k});
    }
  }
  return items;
}

tree_plan plan_of_items(const tree_pack& p, const std::vector<std::vector<uint32_t>>& items,
                        const std::vector<uint32_t>& bin) {
  tree_plan plan(p.size(), NONE);
  for (size_t i = 0; i < items.size(); i++)
    for (uint32_t k : items[i]) plan[k] = bin[i];
  return plan;
}

namespace {

// A plan being improved: per folder group and volume how many of its
// entries lie there, and per volume its entries.
struct split_state {
  split_state(const tree_pack& p, const tree_plan& plan)
      : v(bins_of(p, plan)), groups(groups_of(p)), group_of(p.size()), pieces(groups.size(), 0),
        members(v.count()), pos(p.size()) {
    for (uint32_t g = 0; g < groups.size(); g++)
      for (uint32_t k : groups[g]) {
        group_of[k] = g;
        if (here[key(g, v.bin_of(k))]++ == 0) pieces[g]++;
      }
    for (uint32_t k = 0; k < p.size(); k++) {
      pos[k] = static_cast<uint32_t>(members[v.bin_of(k)].size());
      members[v.bin_of(k)].push_back(k);
    }
  }

  uint32_t on(uint32_t g, uint32_t b) const {
    auto it = here.find(key(g, b));
    return it == here.end() ? 0 : it->second;
  }

  // k goes from its volume to `to` (it fits there).
  void move(uint32_t k, uint32_t to) {
    const uint32_t from = v.bin_of(k), g = group_of[k];
    v.remove(k);
    v.add(k, to);
    if (--here[key(g, from)] == 0) pieces[g]--;
    if (here[key(g, to)]++ == 0) pieces[g]++;
    std::vector<uint32_t>& m = members[from];
    const uint32_t last = m.back();
    m[pos[k]] = last;
    pos[last] = pos[k];
    m.pop_back();
    pos[k] = static_cast<uint32_t>(members[to].size());
    members[to].push_back(k);
  }

  // Swaps x and y when both fit where the other was; else leaves them.
  bool swap(uint32_t x, uint32_t y) {
    const uint32_t a = v.bin_of(x), b = v.bin_of(y);
    v.remove(x);
    v.remove(y);
    bool ok = false;
    if (v.fits(x, b)) {
      v.add(x, b);
      ok = v.fits(y, a);
      v.remove(x);
    }
    v.add(x, a);
    v.add(y, b);
    if (!ok) return false;
    move(y, a);
    move(x, b);
    return true;
  }

  bins v;
  std::vector<std::vector<uint32_t>> groups;
  std::vector<uint32_t> group_of, pieces;
  std::unordered_map<uint64_t, uint32_t> here;
  std::vector<std::vector<uint32_t>> members;
  std::vector<uint32_t> pos;
};

}  // namespace

namespace {

// Of `files` (units), the subset whose sum comes closest to `room` from
// below: at most the 24 largest are looked at, the two halves of them met
// in the middle. Returns the positions taken.
std::vector<uint32_t> closest_subset(const std::vector<uint64_t>& units, uint64_t room) {
  std::vector<uint32_t> idx(units.size());
  std::iota(idx.begin(), idx.end(), 0u);
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return units[a] > units[b]; });
  if (idx.size() > 24) idx.resize(24);
  const size_t half = idx.size() / 2, rest = idx.size() - half;
  auto sums = [&](size_t from, size_t n) {
    std::vector<std::pair<uint64_t, uint32_t>> out(size_t{1} << n);
    for (uint32_t mask = 0; mask < out.size(); mask++) {
      uint64_t sum = 0;
      for (size_t j = 0; j < n; j++)
        if (mask >> j & 1) sum += units[idx[from + j]];
      out[mask] = {sum, mask};
    }
    return out;
  };
  std::vector<std::pair<uint64_t, uint32_t>> low = sums(0, half), high = sums(half, rest);
  std::sort(high.begin(), high.end());
  uint64_t best = 0;
  uint32_t best_low = 0, best_high = 0;
  for (const auto& [sum, mask] : low) {
    if (sum > room) continue;
    auto it = std::upper_bound(high.begin(), high.end(), std::make_pair(room - sum, UINT32_MAX));
    if (it == high.begin()) continue;
    --it;
    if (sum + it->first > best) best = sum + it->first, best_low = mask, best_high = it->second;
  }
  std::vector<uint32_t> taken;
  for (size_t j = 0; j < half; j++)
    if (best_low >> j & 1) taken.push_back(idx[j]);
  for (size_t j = 0; j < rest; j++)
    if (best_high >> j & 1) taken.push_back(idx[half + j]);
  return taken;
}

}  // namespace

tree_plan pack_in_turn(const tree_pack& p) {
  std::vector<std::vector<uint32_t>> groups = groups_of(p);
  std::vector<uint64_t> size(groups.size(), 0);
  for (size_t g = 0; g < groups.size(); g++)
    for (uint32_t k : groups[g]) size[g] += p.units[k];
  std::vector<uint32_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return size[a] > size[b]; });
  std::vector<uint64_t> sorted(order.size());
  for (size_t i = 0; i < order.size(); i++) sorted[i] = size[order[i]];
  const uint32_t m = static_cast<uint32_t>(order.size());
  skip_links left;
  skip_init(left, m);
  uint32_t groups_left = m;
  bins v(p);
  std::vector<uint32_t> open;  // files of the folder split last, still to place
  auto take = [&](uint32_t at) {
    skip_use(left, at, at + 1);
    groups_left--;
  };
  constexpr uint32_t TRIES = 64;
  // The folders whose best subset is weighed for the room left.
  constexpr uint32_t FILL_TRIES = 256;
  while (groups_left > 0 || !open.empty()) {
    const uint32_t b = v.open();
    // What is left of the folder split last goes first, as far as it fits.
    std::vector<uint32_t> still;
    for (uint32_t k : open) {
      if (v.fits(k, b)) v.add(k, b);
      else still.push_back(k);
    }
    open = std::move(still);
    if (!open.empty()) continue;  // a folder larger than a volume
    // The largest whole folders that fit.
    for (;;) {
      const uint64_t room = v.room(b);
      uint32_t at = static_cast<uint32_t>(
          std::partition_point(sorted.begin(), sorted.end(), [&](uint64_t s) { return s > room; }) -
          sorted.begin());
      at = skip_find(left, at);
      bool put = false;
      for (uint32_t tries = 0; at < m && tries < TRIES; tries++, at = skip_find(left, at + 1))
        if (move_all(v, groups[order[at]], b)) {
          take(at);
          put = true;
          break;
        }
      if (!put) break;
    }
    if (groups_left == 0) continue;
    // The room left, filled from the folder left whose files fill it best
    // (among the largest few).
    uint32_t pick = m, at = skip_find(left, 0);
    uint64_t pick_fill = 0;
    std::vector<uint32_t> pick_set;
    for (uint32_t tries = 0; at < m && tries < FILL_TRIES; tries++, at = skip_find(left, at + 1)) {
      const std::vector<uint32_t>& g = groups[order[at]];
      // Its directories first: what is left is the room for its files.
      const uint64_t dirs = v.cost(g[0], b) == NO_FIT ? 0 : v.cost(g[0], b) - p.units[g[0]];
      const uint64_t room = v.room(b) > dirs ? v.room(b) - dirs : 0;
      std::vector<uint64_t> units;
      for (uint32_t k : g) units.push_back(p.units[k]);
      std::vector<uint32_t> set = closest_subset(units, room);
      uint64_t fill = 0;
      for (uint32_t j : set) fill += units[j];
      if (pick == m || fill > pick_fill) pick = at, pick_fill = fill, pick_set = std::move(set);
    }
    const std::vector<uint32_t>& g = groups[order[pick]];
    take(pick);
    std::vector<char> in(g.size(), 0);
    for (uint32_t j : pick_set) in[j] = 1;
    for (size_t j = 0; j < g.size(); j++) {
      if (in[j] && v.fits(g[j], b)) v.add(g[j], b);
      else open.push_back(g[j]);
    }
    if (v.load(b) == 0) {  // nothing fitted a blank volume: it goes anyway
      v.add(open.back(), b);
      open.pop_back();
    }
  }
  return v.plan();
}

void cut_splits(const tree_pack& p, tree_plan* plan) {
  split_state st(p, *plan);
  bins& v = st.v;
  // Work is bounded: a large plan is improved as far as this goes.
  uint64_t budget = 5000000;
  for (int round = 0; round < 8 && budget > 0; round++) {
    bool better = false;
    for (uint32_t g = 0; g < st.groups.size() && budget > 0; g++) {
      if (st.pieces[g] < 2) continue;
      // The volumes holding most of it first, then the emptiest.
      std::vector<uint32_t> order(v.count());
      std::iota(order.begin(), order.end(), 0u);
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (st.on(g, a) != st.on(g, b)) return st.on(g, a) > st.on(g, b);
        return v.room(a) > v.room(b);
      });
      // The whole folder onto one volume.
      bool whole = false;
      const std::vector<uint32_t>& files = st.groups[g];
      for (size_t i = 0; i < order.size() && i < 8 && !whole; i++) {
        const uint32_t b = order[i];
        std::vector<uint32_t> from(files.size());
        for (size_t j = 0; j < files.size(); j++) from[j] = v.bin_of(files[j]);
        budget -= std::min<uint64_t>(budget, files.size());
        if (!move_all(v, files, b)) continue;
        // Put back, then moved one by one so that the counts follow.
        for (size_t j = 0; j < files.size(); j++)
          if (from[j] != b) {
            v.remove(files[j]);
            v.add(files[j], from[j]);
          }
        for (size_t j = 0; j < files.size(); j++)
          if (from[j] != b) st.move(files[j], b);
        whole = better = true;
      }
      if (whole) continue;
      // Else each file towards another volume that holds the folder: moved
      // alone, or swapped with a file there, whenever the folders of both
      // end in fewer pieces.
      for (uint32_t x : files) {
        const uint32_t a = v.bin_of(x);
        const int dx = st.on(g, a) == 1 ? -1 : 0;
        bool done = false;
        for (uint32_t b : order) {
          if (done || budget == 0 || st.on(g, b) == 0) break;
          if (b == a) continue;
          if (dx < 0) {
            v.remove(x);
            const bool fits = v.fits(x, b);
            v.add(x, a);
            if (fits) {
              st.move(x, b);
              done = better = true;
              break;
            }
          }
          const std::vector<uint32_t> there = st.members[b];
          for (uint32_t y : there) {
            if (budget == 0) break;
            budget--;
            const uint32_t h = st.group_of[y];
            if (h == g) continue;
            const int dy = (st.on(h, b) == 1 ? -1 : 0) + (st.on(h, a) == 0 ? 1 : 0);
            if (dx + dy >= 0) continue;
            if (st.swap(x, y)) {
              done = better = true;
              break;
            }
          }
        }
      }
    }
    if (!better) break;
  }
  *plan = v.plan();
}

}  // namespace pako::place
