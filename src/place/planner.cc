#include "place/planner.h"

#include <string.h>

#include <algorithm>
#include <numeric>

#include "place/binpack.h"
#include "place/probe.h"
#include "place/skip_links.h"
#include "place/too_large.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "base/fatal.h"
#include "base/settings.h"
#include "base/shown.h"

namespace pako::place {

using base::file_table;

namespace {

// Everything of the planner below is written and read on the main thread.

uint32_t rng_state = 0;

constexpr uint32_t RNG_MUL = 1103515245u;
constexpr uint32_t RNG_ADD = 12345u;

// Blocks of an ext2-style block map for a file of `blocks` data blocks:
// twelve direct pointers, then single, double and triple indirect blocks of
// unit / 4 pointers each. Extents (ext4) need fewer, FAT none: it errs on
// the side of a plan that holds.
uint64_t map_blocks(uint64_t blocks, uint64_t unit) {
  const uint64_t p = unit / 4;
  if (p == 0 || blocks <= 12) return 0;
  blocks -= 12;
  if (blocks <= p) return 1;
  blocks -= p;
  if (blocks <= p * p) return 2 + (blocks + p - 1) / p;
  blocks -= p * p;
  return 3 + p + (blocks + p * p - 1) / (p * p) + (blocks + p - 1) / p;
}

uint64_t leaf_length(const char* name) {
  const char* leaf = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\') leaf = p + 1;
  return strlen(leaf);
}

// The bytes a directory entry for `name` may take: the largest of an ext2
// entry (8 bytes and the name, in 4-byte steps), a FAT entry with its
// long-name entries (32 bytes each, 13 characters in each long one) and an
// exFAT entry set (two entries of 32 bytes and one for every 15
// characters). Bytes stand for characters: never fewer.
uint64_t entry_bytes(const char* name) {
  uint64_t len = leaf_length(name);
  uint64_t ext2 = (8 + len + 3) / 4 * 4;
  uint64_t fat = 32 * (1 + (len + 12) / 13);
  uint64_t exfat = 32 * (2 + (len + 14) / 15);
  return std::max({ext2, fat, exfat});
}

// What a file costs an NTFS volume besides its clusters: its record in the
// master file table (1 KiB, taken from the volume's free clusters as the
// table grows) and its entry in the directory's index (16 bytes of header,
// 66 of attribute, the name in UTF-16, in 8-byte steps), three times over
// for index blocks that splits leave part empty. Measured through ntfs-3g
// on 8 MiB volumes, 300 files beyond their data: 1,338 bytes each with
// names of 10 characters, 1,420 with 31, 1,666 with 80; this gives 1,336,
// 1,456 and 1,768. (A file of up to about 700 bytes lives in its record;
// it is counted a cluster all the same.)
uint64_t ntfs_file_bytes(const char* name) {
  uint64_t index_entry = (16 + 66 + 2 * leaf_length(name) + 7) / 8 * 8;
  return 1024 + 3 * index_entry;
}
// The master file table and the index grow in steps; a volume filled with
// small files ran out about 19 KiB before this model said.
constexpr uint64_t NTFS_GROWTH_RESERVE = 64 * 1024;
// The most long-name entries a FAT name of 255 characters needs.
constexpr uint64_t FAT_LONG_ENTRIES_MAX = 20;

bool costs_mft_record(platform::fs_family f) {
  return f == platform::fs_family::NTFS || f == platform::fs_family::FUSE_UNKNOWN;
}

void print_better(uint32_t bins, void*) {
  platform::con_printf("Best so far is %d disks\n", static_cast<int>(bins));
}

}  // namespace

void rng_seed(uint32_t seed) { rng_state = seed; }

int32_t rng_next() {
  rng_state = rng_state * RNG_MUL + RNG_ADD;
  return static_cast<int32_t>((rng_state >> 16) & 0x7fff);
}

void require_blank(const probe_result& probe, plan_record& plan) {
  plan.blank = probe;
  plan.blank_capacity = plan.blank.free_bytes;
  if (!plan.blank.blank_flag) base::fatal("/H option requires blank diskettes.");
  // No plan is made for a volume that holds nothing.
  base::byte_count swept = UINT64_MAX;
  if (plan.blank_capacity == 0) drop_larger_than(0, &swept);
}

volume_model volume_of(const probe_result& probe, int64_t free, uint64_t entries) {
  volume_model v;
  v.unit = probe.unit_bytes ? probe.unit_bytes : 1;
  v.metadata = probe.file_metadata;
  v.mft_records = costs_mft_record(probe.family);
  // A copy's temporary becomes the file (its inode), but its longer name
  // may need more entries of a root directory of fixed size meanwhile.
  if (probe.root_entries != UINT64_MAX) {
    const uint64_t temporary = 1 + FAT_LONG_ENTRIES_MAX;
    v.names = probe.root_entries > temporary ? probe.root_entries - temporary : 0;
    v.names_in_entries = true;
  } else {
    v.names = probe.names;
  }
  uint64_t bytes = free > 0 ? static_cast<uint64_t>(free) : 0;
  if (!v.metadata) {
    v.quantum = v.unit;
    v.capacity = bytes / v.unit;
    return v;
  }
  v.quantum = v.unit % 4 == 0 ? 4 : 1;
  // The directory's last block is partly used already, a temporary name
  // may need a larger entry than the file's own, and a directory that grows
  // needs its own block map.
  uint64_t dir_blocks = (entries + v.unit - 1) / v.unit + 2;
  uint64_t reserve = (2 + map_blocks(dir_blocks, v.unit)) * v.unit;
  if (v.mft_records) reserve += NTFS_GROWTH_RESERVE;
  v.capacity = bytes > reserve ? (bytes - reserve) / v.quantum : 0;
  return v;
}

uint64_t file_units(const volume_model& v, base::byte_count size, const char* name) {
  uint64_t blocks = size / v.unit + (size % v.unit != 0);
  if (!v.metadata) return blocks;
  uint64_t bytes = (blocks + map_blocks(blocks, v.unit)) * v.unit + entry_bytes(name);
  if (v.mft_records) bytes += ntfs_file_bytes(name);
  return std::max((bytes + v.quantum - 1) / v.quantum, name_cost(v, name) * v.name_units);
}

uint64_t name_cost(const volume_model& v, const char* name) {
  return v.names_in_entries ? 1 + (leaf_length(name) + 12) / 13 : 1;
}

void hold_names(volume_model* v, uint64_t cost) {
  if (v->names == UINT64_MAX || cost <= v->names) return;
  // Every name taking more than 1/(names + 1) of a volume, no volume of
  // the plan needs more names than it has (and that many fit while the
  // capacity is at least names * (names + 1) units).
  v->name_units = v->capacity / (v->names + 1) + 1;
}

int32_t default_pack(const std::vector<uint64_t>& units, uint64_t capacity,
                     std::vector<int32_t>* order, std::vector<int32_t>* disk) {
  const uint32_t n = file_table.file_count;
  order->assign(n, 0);
  disk->assign(n, 0);
  // Largest first by units, then bytes; among equals the higher index.
  std::vector<uint32_t> pending;
  for (uint32_t i = 0; i < n; i++)
    if (base::entry_pending(i) && units[i] <= capacity) pending.push_back(i);
  std::sort(pending.begin(), pending.end(), [&](uint32_t a, uint32_t b) {
    if (units[a] != units[b]) return units[a] > units[b];
    if (file_table.file_size[a] != file_table.file_size[b])
      return file_table.file_size[a] > file_table.file_size[b];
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

void plan_arrangement(plan_record& plan) {
  const uint32_t n = file_table.file_count;
  const uint32_t t0_ms = platform::clock_ms();
  const double t0 = t0_ms / 1000.0;
  rng_seed(static_cast<uint32_t>(static_cast<int64_t>(n * t0)));

  uint64_t entries = 0;
  for (uint32_t i = 0; i < n; i++)
    if (base::entry_pending(i)) entries += entry_bytes(file_table.file_name[i]);
  volume_model volume = volume_of(plan.blank, plan.blank_capacity, entries);
  uint64_t names = 0;
  for (uint32_t i = 0; i < n; i++)
    if (base::entry_pending(i)) names += name_cost(volume, file_table.file_name[i]);
  hold_names(&volume, names);
  std::vector<uint64_t> units(n, 0);
  for (uint32_t i = 0; i < n; i++) {
    if (!base::entry_pending(i)) continue;
    units[i] = file_units(volume, file_table.file_size[i], file_table.file_name[i]);
    if (units[i] > volume.capacity) {
      platform::con_printf("File %s is %ld bytes long; thus cannot fit.\n",
                           base::shown_name(file_table.file_name[i]).c_str(),
                           static_cast<long>(file_table.file_size[i]));
      base::entry_retire(i, base::RETIRE_UNCOUNTED);
    }
  }

  // What the files really take, in whole units of the volume.
  uint64_t sum = 0;
  std::vector<uint32_t> entry;  // pending entries, as the search numbers them
  std::vector<bp_units> weight;
  for (uint32_t i = 0; i < n; i++) {
    if (!base::entry_pending(i)) continue;
    sum += units[i];
    entry.push_back(i);
    weight.push_back(units[i]);
  }
  const uint64_t cap = volume.capacity > 0 ? volume.capacity : 1;
  const int32_t minimum = static_cast<int32_t>((sum + cap - 1) / cap);
  platform::con_printf("Theoretic minimum number of diskettes is %d\n", minimum);

  if (base::settings.harder_seconds < 1) base::settings.harder_seconds = 15;
  platform::con_printf("Trying for %d seconds to find the best arrangement..\n",
                       base::settings.harder_seconds);

  // The default mode's packing is the first candidate: a plan always
  // exists, and the search only ever replaces it with a better one.
  int32_t best = default_pack(units, volume.capacity, &plan.plan_order, &plan.plan_disk);
  platform::con_printf("Best so far is %d disks\n", best);
  // The search returns at once when this plan already meets its bound
  // (which is never below the minimum printed).

  std::vector<uint32_t> start(entry.size());
  for (size_t k = 0; k < entry.size(); k++)
    start[k] = static_cast<uint32_t>(plan.plan_disk[entry[k]] - 1);
  bp_limits limits;
  const uint64_t budget_ms = std::min<uint64_t>(
      static_cast<uint64_t>(base::settings.harder_seconds) * 1000, INT32_MAX);
  limits.deadline_ms = t0_ms + static_cast<uint32_t>(budget_ms);
  if (limits.deadline_ms == 0) limits.deadline_ms = 1;
  limits.seed = static_cast<uint64_t>(rng_next()) << 15 | static_cast<uint64_t>(rng_next());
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

int32_t next_planned_file(plan_record& plan) {
  const int32_t n = static_cast<int32_t>(plan.plan_order.size());
  for (int32_t p = plan.plan_position + 1; p < n; p++) {
    int32_t e = plan.plan_order[p];
    if (!base::entry_pending(static_cast<uint32_t>(e))) continue;
    // A named entry the plan gives no diskette is unplanned.
    if (plan.plan_disk[e] == 0) continue;
    if (plan.plan_disk[e] == plan.plan_current_disk) {
      plan.plan_position = p;
      return e;
    }
    plan.plan_current_disk = plan.plan_disk[e];
    return -1;
  }
  return -2;
}

}  // namespace pako::place
