#include "place/folder_bins.h"

#include <algorithm>
#include <numeric>

namespace pako::place {

namespace folder {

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

}  // namespace folder

}  // namespace pako::place
