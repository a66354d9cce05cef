#include "place/planner.h"

#include <algorithm>
#include <numeric>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "place/binpack.h"
#include "place/folder_plan.h"
#include "place/volume_tree.h"
#include "place/skip_links.h"
#include "place/too_large.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "volume/file_cost.h"

namespace pako::place {

using volume::volume_model;

namespace {

constexpr uint32_t RNG_MUL = 1103515245u;
constexpr uint32_t RNG_ADD = 12345u;
// The budget of /H where none (or one below a second) is given.
constexpr int32_t DEFAULT_SECONDS = 15;

void print_better(uint32_t bins, void*) {
  platform::con_printf("Best so far is %d disks\n", static_cast<int>(bins));
}

}  // namespace

int32_t generator::next() {
  state = state * RNG_MUL + RNG_ADD;
  return static_cast<int32_t>((state >> 16) & 0x7fff);
}

void require_blank(const probe_result& probe, plan_record& plan, base::file_table& table,
                   base::account& account) {
  plan.blank = probe;
  plan.blank_capacity = plan.blank.free_bytes;
  if (!plan.blank.blank_flag) base::fatal("/H option requires blank diskettes.");
  // No plan is made for a volume that holds nothing.
  base::byte_count swept = UINT64_MAX;
  if (plan.blank_capacity == 0) drop_larger_than(table, account, 0, &swept);
}

uint64_t planned_units(const plan_record& plan, const volume::volume_model& v,
                       const base::file_table& table, uint32_t i) {
  if (table.is_dir(i)) return 0;  // its directory is counted with the tree
  uint64_t units = volume::file_units(v, table.size(i), table.name(i));
  if (plan.manifest) units += volume::manifest_line_units(v, table.volume_path(i));
  return units;
}

void keep_manifest_room(volume::volume_model* v) {
  uint64_t fixed = volume::manifest_fixed_units(*v);
  v->capacity = v->capacity > fixed ? v->capacity - fixed : 0;
}

int32_t default_pack(const base::file_table& table, const std::vector<uint64_t>& units,
                     uint64_t capacity, std::vector<int32_t>* order, std::vector<int32_t>* disk) {
  const uint32_t n = table.count();
  order->assign(n, 0);
  disk->assign(n, 0);
  // Largest first by units, then bytes; among equals the higher index.
  std::vector<uint32_t> pending;
  for (uint32_t i = 0; i < n; i++)
    if (table.pending(i) && units[i] <= capacity) pending.push_back(i);
  std::sort(pending.begin(), pending.end(), [&](uint32_t a, uint32_t b) {
    if (units[a] != units[b]) return units[a] > units[b];
    if (table.size(a) != table.size(b)) return table.size(a) > table.size(b);
    return a > b;
  });
  const uint32_t m = static_cast<uint32_t>(pending.size());
  std::vector<uint64_t> key(m);
  for (uint32_t p = 0; p < m; p++) key[p] = units[pending[p]];
  // Skip links over the slots already placed.
  skip_links placed_slots;
  skip_init(placed_slots, m);

  int32_t disks = 1;
  uint32_t placed = 0;
  while (placed < m) {
    uint64_t space = capacity;
    for (;;) {
      // The first slot that fits; units fall along the keys.
      uint32_t p = static_cast<uint32_t>(
          std::lower_bound(key.begin(), key.end(), space, std::greater<uint64_t>()) -
          key.begin());
      p = skip_find(placed_slots, p);
      if (p == m) break;
      skip_use(placed_slots, p, p + 1);
      uint32_t e = pending[p];
      space -= key[p];
      (*order)[placed++] = static_cast<int32_t>(e);
      (*disk)[e] = disks;
    }
    if (placed < m) disks++;
  }
  for (uint32_t i = 0; i < n; i++)
    if ((*disk)[i] == 0) (*order)[placed++] = static_cast<int32_t>(i);
  return disks;
}

namespace {

// The plan, volume by volume, the largest entry first on each; per entry
// its volume from 0 (BP_UNPLACED: none) among `entry`.
void write_plan(plan_record& plan, const base::file_table& table,
                const std::vector<uint32_t>& entry, const std::vector<uint64_t>& weight,
                const std::vector<uint32_t>& bin) {
  const uint32_t n = table.count();
  std::vector<uint32_t> by_disk(entry.size());
  std::iota(by_disk.begin(), by_disk.end(), 0u);
  std::sort(by_disk.begin(), by_disk.end(), [&](uint32_t a, uint32_t b) {
    if (bin[a] != bin[b]) return bin[a] < bin[b];
    if (weight[a] != weight[b]) return weight[a] > weight[b];
    return a < b;
  });
  plan.plan_order.assign(n, 0);
  plan.plan_disk.assign(n, 0);
  uint32_t p = 0;
  for (uint32_t k : by_disk) {
    if (bin[k] == BP_UNPLACED) continue;
    plan.plan_order[p++] = static_cast<int32_t>(entry[k]);
    plan.plan_disk[entry[k]] = static_cast<int32_t>(bin[k]) + 1;
  }
  for (uint32_t i = 0; i < n; i++)
    if (plan.plan_disk[i] == 0) plan.plan_order[p++] = static_cast<int32_t>(i);
}

// The plan with the tree (folder_plan.h): directories counted once per
// volume, no name twice on one, and under /S the folders kept whole where
// that costs no volume. The search packs the files alone, on volumes less
// what the default packing's volumes need for directories; its plan is made
// to hold, set beside the default packing and whole folders, and its
// folders split are cut. "Best so far" is said of plans that hold only.
void plan_tree(plan_record& plan, const base::file_table& table, const tree_pack& pk,
               int32_t seconds, uint32_t t0_ms, generator& rng) {
  uint64_t sum = 0;
  for (uint64_t u : pk.units) sum += u;
  {
    std::vector<char> used(pk.dir_units.size(), 0);
    for (uint32_t k = 0; k < pk.size(); k++)
      for (uint32_t v = pk.model.entry_dir[pk.entries[k]]; v != NO_DIR && !used[v];
           v = pk.model.parent[v]) {
        used[v] = 1;
        sum += pk.dir_units[v];
      }
  }
  const uint64_t cap = pk.capacity > 0 ? pk.capacity : 1;
  platform::con_printf("Theoretic minimum number of diskettes is %d\n",
                       static_cast<int32_t>((sum + cap - 1) / cap));
  platform::con_printf("Trying for %d seconds to find the best arrangement..\n", seconds);

  tree_plan best = pack_largest_first(pk);
  const uint32_t first = plan_volumes(best);
  platform::con_printf("Best so far is %d disks\n", static_cast<int>(first));

  // What the default packing's volumes need for directories, at most: kept
  // back from the capacity the search packs the files alone into.
  std::vector<uint64_t> files_on(first, 0), load_on(first, 0);
  for (uint32_t k = 0; k < pk.size(); k++) files_on[best[k]] += pk.units[k];
  {
    std::vector<std::vector<char>> seen(first);
    for (uint32_t k = 0; k < pk.size(); k++) {
      const uint32_t b = best[k];
      if (seen[b].empty()) seen[b].assign(pk.dir_units.size(), 0);
      for (uint32_t v = pk.model.entry_dir[pk.entries[k]]; v != NO_DIR && !seen[b][v];
           v = pk.model.parent[v]) {
        seen[b][v] = 1;
        load_on[b] += pk.dir_units[v];
      }
    }
  }
  const uint64_t reserve = first ? *std::max_element(load_on.begin(), load_on.end()) : 0;
  const uint64_t search_cap = pk.capacity > reserve + 1 ? pk.capacity - reserve : 1;
  bp_limits limits;
  const uint64_t budget_ms = std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000, INT32_MAX);
  limits.deadline_ms = t0_ms + static_cast<uint32_t>(budget_ms);
  if (limits.deadline_ms == 0) limits.deadline_ms = 1;
  limits.seed = static_cast<uint64_t>(rng.next()) << 15 | static_cast<uint64_t>(rng.next());
  uint32_t searched = first;
  if (first > 1) {
    bp_result r = bp_solve(pk.units, search_cap, limits);
    tree_plan found = plan_repair(pk, r.bin);
    searched = plan_volumes(found);
    if (searched < plan_volumes(best)) best = found;
  }
  // At the fewest volumes found: the fewest folders split. The search is
  // asked again, for the time left, with folders as items, loosening more
  // of them into their files each time it cannot reach that count; and the
  // passes that keep folders whole are set beside.
  const bool folders = table.folders;
  if (folders) {
    cut_splits(pk, &best);
    for (tree_plan other : {pack_folders(pk, plan_volumes(best)), pack_in_turn(pk)}) {
      if (plan_volumes(other) > plan_volumes(best)) continue;
      cut_splits(pk, &other);
      if (plan_volumes(other) < plan_volumes(best) ||
          folders_split(pk, other) < folders_split(pk, best))
        best = std::move(other);
    }
    const uint32_t groups = static_cast<uint32_t>(tree_folders(pk.model, table).size());
    std::vector<uint32_t> loose_counts = {0};
    for (uint32_t part = 16; part >= 1; part /= 2) loose_counts.push_back((groups + part - 1) / part);
    for (size_t a = 0; a < loose_counts.size() && folders_split(pk, best) > 0; a++) {
      const uint32_t now = platform::clock_ms();
      if (static_cast<int32_t>(limits.deadline_ms - now) <= 0) break;
      if (a > 0 && loose_counts[a] == loose_counts[a - 1]) continue;
      std::vector<std::vector<uint32_t>> items = folder_items(pk, loose_counts[a]);
      std::vector<bp_units> weight;
      for (const auto& item : items) {
        uint64_t w = 0;
        for (uint32_t k : item) w += pk.units[k];
        weight.push_back(w);
      }
      bp_limits slice = limits;
      slice.deadline_ms = now + (limits.deadline_ms - now) / static_cast<uint32_t>(loose_counts.size() - a);
      if (slice.deadline_ms == 0) slice.deadline_ms = 1;
      bp_result r = bp_solve(weight, search_cap, slice);
      if (r.bins > plan_volumes(best)) continue;
      tree_plan other = plan_repair(pk, plan_of_items(pk, items, r.bin));
      if (plan_volumes(other) > plan_volumes(best)) continue;
      cut_splits(pk, &other);
      if (plan_volumes(other) < plan_volumes(best) ||
          folders_split(pk, other) < folders_split(pk, best))
        best = std::move(other);
      break;
    }
  }
  // Every pass keeps its plan holding; should one not, the first stands.
  if (!plan_holds(pk, best)) best = pack_largest_first(pk);
  if (plan_volumes(best) < first)
    platform::con_printf("Best so far is %d disks\n", static_cast<int>(plan_volumes(best)));
  if (folders) {
    const uint32_t split = folders_split(pk, best);
    platform::con_printf(split == 1 ? "%u folder on more than one diskette\n"
                                    : "%u folders on more than one diskette\n",
                         split);
  }
  write_plan(plan, table, pk.entries, pk.units, best);
}

}  // namespace

void plan_arrangement(plan_record& plan, base::file_table& table, base::account& account,
                      int32_t seconds, generator& rng) {
  const uint32_t n = table.count();
  const uint32_t t0_ms = platform::clock_ms();
  const double t0 = t0_ms / 1000.0;
  rng.seed(static_cast<uint32_t>(static_cast<int64_t>(n * t0)));

  uint64_t entries = 0;
  for (uint32_t i = 0; i < n; i++)
    if (table.pending(i)) entries += volume::entry_bytes(table.name(i));
  volume_model volume = volume::model_of(plan.blank.shape(),
                                         static_cast<int64_t>(plan.blank_capacity), entries);
  if (plan.manifest) keep_manifest_room(&volume);
  uint64_t names = 0;
  for (uint32_t i = 0; i < n; i++)
    if (table.pending(i)) names += volume::name_cost(volume, table.name(i));
  volume::hold_names(&volume, names);
  // The directories the copies need, and the names they take, as the
  // volume holds them.
  tree_model tree;
  tree_build(tree, table, folds_case(plan.blank.family));
  std::vector<uint64_t> dir_units(tree.parent.size());
  for (uint32_t v = 0; v < dir_units.size(); v++)
    dir_units[v] = volume::dir_units(volume, table.dirs[tree.rep[v]].name);
  auto chain_units = [&](uint32_t i) {
    uint64_t c = 0;
    for (uint32_t v = tree.entry_dir[i]; v != NO_DIR; v = tree.parent[v]) c += dir_units[v];
    return c;
  };
  std::vector<uint64_t> units(n, 0);
  for (uint32_t i = 0; i < n; i++) {
    if (!table.pending(i)) continue;
    units[i] = planned_units(plan, volume, table, i);
    if (units[i] + chain_units(i) > volume.capacity) {
      const std::string path = table.path(i);
      const std::string shown = base::shown_name(path.c_str());
      const long bytes = static_cast<long>(table.size(i));
      platform::con_printf("File %s is %ld bytes long; thus cannot fit.\n", shown.c_str(), bytes);
      base::log_printf("File %s is %ld bytes long; thus cannot fit.\n", shown.c_str(), bytes);
      account.passed_over(base::passed_reason::OVER_VOLUME, path);
      table.retire(i, base::RETIRE_UNCOUNTED);
    }
  }
  if (seconds < 1) seconds = DEFAULT_SECONDS;
  if (tree.matters()) {
    tree_pack pk{table, tree, {}, {}, std::move(dir_units), volume.capacity};
    for (uint32_t i = 0; i < n; i++)
      if (table.pending(i)) {
        pk.entries.push_back(i);
        pk.units.push_back(units[i]);
      }
    plan_tree(plan, table, pk, seconds, t0_ms, rng);
    return;
  }

  // What the files really take, in whole units of the volume.
  uint64_t sum = 0;
  std::vector<uint32_t> entry;  // pending entries, as the search numbers them
  std::vector<bp_units> weight;
  for (uint32_t i = 0; i < n; i++) {
    if (!table.pending(i)) continue;
    sum += units[i];
    entry.push_back(i);
    weight.push_back(units[i]);
  }
  const uint64_t cap = volume.capacity > 0 ? volume.capacity : 1;
  const int32_t minimum = static_cast<int32_t>((sum + cap - 1) / cap);
  platform::con_printf("Theoretic minimum number of diskettes is %d\n", minimum);

  platform::con_printf("Trying for %d seconds to find the best arrangement..\n", seconds);

  // The default mode's packing is the first candidate: a plan always
  // exists, and the search only ever replaces it with a better one.
  int32_t best = default_pack(table, units, volume.capacity, &plan.plan_order, &plan.plan_disk);
  platform::con_printf("Best so far is %d disks\n", best);
  // The search returns at once when this plan already meets its bound
  // (which is never below the minimum printed).

  std::vector<uint32_t> start(entry.size());
  for (size_t k = 0; k < entry.size(); k++)
    start[k] = static_cast<uint32_t>(plan.plan_disk[entry[k]] - 1);
  bp_limits limits;
  const uint64_t budget_ms =
      std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000, INT32_MAX);
  limits.deadline_ms = t0_ms + static_cast<uint32_t>(budget_ms);
  if (limits.deadline_ms == 0) limits.deadline_ms = 1;
  limits.seed = static_cast<uint64_t>(rng.next()) << 15 | static_cast<uint64_t>(rng.next());
  limits.report = print_better;
  bp_result r = bp_solve(weight, volume.capacity, limits, &start, static_cast<uint32_t>(best));
  if (static_cast<int32_t>(r.bins) >= best) return;
  write_plan(plan, table, entry, weight, r.bin);
}

void plan_hand_back(plan_record& plan) {
  if (plan.plan_position >= 0) plan.plan_position--;
}

selection next_planned_file(plan_record& plan, const base::file_table& table) {
  const int32_t n = static_cast<int32_t>(plan.plan_order.size());
  for (int32_t p = plan.plan_position + 1; p < n; p++) {
    int32_t e = plan.plan_order[p];
    if (!table.pending(static_cast<uint32_t>(e))) continue;
    // A named entry the plan gives no diskette is unplanned.
    if (plan.plan_disk[e] == 0) continue;
    if (plan.plan_disk[e] == plan.plan_current_disk) {
      plan.plan_position = p;
      return selection::file(static_cast<uint32_t>(e));
    }
    plan.plan_current_disk = plan.plan_disk[e];
    return selection::new_diskette();
  }
  return selection::plan_done();
}

}  // namespace pako::place
