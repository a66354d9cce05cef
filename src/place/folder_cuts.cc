#include "place/folder_plan.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "place/folder_bins.h"
#include "place/skip_links.h"

namespace pako::place {

using namespace folder;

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
