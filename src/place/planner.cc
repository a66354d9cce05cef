#include "place/planner.h"

#include <algorithm>
#include <numeric>

#include "base/fatal.h"
#include "base/shown.h"
#include "place/binpack.h"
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

void require_blank(const probe_result& probe, plan_record& plan, base::file_table& table) {
  plan.blank = probe;
  plan.blank_capacity = plan.blank.free_bytes;
  if (!plan.blank.blank_flag) base::fatal("/H option requires blank diskettes.");
  // No plan is made for a volume that holds nothing.
  base::byte_count swept = UINT64_MAX;
  if (plan.blank_capacity == 0) drop_larger_than(table, 0, &swept);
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

void plan_arrangement(plan_record& plan, base::file_table& table, int32_t seconds,
                      generator& rng) {
  const uint32_t n = table.count();
  const uint32_t t0_ms = platform::clock_ms();
  const double t0 = t0_ms / 1000.0;
  rng.seed(static_cast<uint32_t>(static_cast<int64_t>(n * t0)));

  uint64_t entries = 0;
  for (uint32_t i = 0; i < n; i++)
    if (table.pending(i)) entries += volume::entry_bytes(table.name(i));
  volume_model volume = volume::model_of(plan.blank.shape(),
                                         static_cast<int64_t>(plan.blank_capacity), entries);
  uint64_t names = 0;
  for (uint32_t i = 0; i < n; i++)
    if (table.pending(i)) names += volume::name_cost(volume, table.name(i));
  volume::hold_names(&volume, names);
  std::vector<uint64_t> units(n, 0);
  for (uint32_t i = 0; i < n; i++) {
    if (!table.pending(i)) continue;
    units[i] = volume::file_units(volume, table.size(i), table.name(i));
    if (units[i] > volume.capacity) {
      platform::con_printf("File %s is %ld bytes long; thus cannot fit.\n",
                           base::shown_name(table.path(i).c_str()).c_str(),
                           static_cast<long>(table.size(i)));
      table.retire(i, base::RETIRE_UNCOUNTED);
    }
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

  if (seconds < 1) seconds = DEFAULT_SECONDS;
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

  // The better plan, volume by volume, the largest file first on each.
  std::vector<uint32_t> by_disk(entry.size());
  std::iota(by_disk.begin(), by_disk.end(), 0u);
  std::sort(by_disk.begin(), by_disk.end(), [&](uint32_t a, uint32_t b) {
    if (r.bin[a] != r.bin[b]) return r.bin[a] < r.bin[b];
    if (weight[a] != weight[b]) return weight[a] > weight[b];
    return a < b;
  });
  std::fill(plan.plan_disk.begin(), plan.plan_disk.end(), 0);
  uint32_t p = 0;
  for (uint32_t k : by_disk) {
    plan.plan_order[p++] = static_cast<int32_t>(entry[k]);
    plan.plan_disk[entry[k]] = static_cast<int32_t>(r.bin[k]) + 1;
  }
  for (uint32_t i = 0; i < n; i++)
    if (plan.plan_disk[i] == 0) plan.plan_order[p++] = static_cast<int32_t>(i);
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
