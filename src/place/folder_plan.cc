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

}  // namespace pako::place
