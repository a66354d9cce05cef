#include "place/planner.h"

#include <string.h>

#include <algorithm>

#include "place/probe.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "base/fatal.h"
#include "base/settings.h"
#include "base/shown.h"

namespace pako::place {

using base::file_table;

plan_record plan;

namespace {

// Everything of the planner below is written and read on the main thread.

uint32_t rng_state = 0;

constexpr uint32_t RNG_MUL = 1103515245u;
constexpr uint32_t RNG_ADD = 12345u;

// The trial kernel's own flat copy of the table: a trial shuffles sizes, not
// indices, so next fit reads them in sequence. An entry without a name has
// size 0 there, which packs exactly like a skipped entry. The winning order
// is rebuilt from the generator state it started from.
struct kernel_record {
  uint32_t sizes[MAX_FILES];
  uint32_t work[MAX_FILES];
  uint32_t count;
  int32_t capacity;
  uint64_t reciprocal;
};

kernel_record kernel;

// Scratch for default_pack: sort keys and the skip links over used slots.
uint64_t pack_key[MAX_FILES];
uint32_t pack_next[MAX_FILES + 1];

uint32_t pack_find(uint32_t p) {
  uint32_t root = p;
  while (pack_next[root] != root) root = pack_next[root];
  while (pack_next[p] != root) {
    uint32_t up = pack_next[p];
    pack_next[p] = root;
    p = up;
  }
  return root;
}

bool stops_early(int32_t best, int32_t minimum) {
  return best < 2 || best <= minimum;
}

}  // namespace

void rng_seed(uint32_t seed) { rng_state = seed; }

int32_t rng_next() {
  rng_state = rng_state * RNG_MUL + RNG_ADD;
  return static_cast<int32_t>((rng_state >> 16) & 0x7fff);
}

void require_blank() {
  target.blank_capacity = probe_diskette();
  if (!target.blank_flag) base::fatal("/H option requires blank diskettes.");
}

int32_t default_pack(int32_t capacity, int32_t* order, int32_t* disk) {
  const uint32_t n = file_table.file_count;
  // Largest first, and among equal sizes the higher index first.
  uint32_t pending = 0;
  for (uint32_t i = 0; i < n; i++) {
    disk[i] = 0;
    // One that fits no diskette would never be placed: it stays unplanned.
    if (base::entry_pending(i) && file_table.file_size[i] <= static_cast<uint64_t>(capacity))
      pack_key[pending++] = (file_table.file_size[i] << 32) | i;
  }
  std::sort(pack_key, pack_key + pending, [](uint64_t a, uint64_t b) { return a > b; });
  for (uint32_t p = 0; p <= pending; p++) pack_next[p] = p;

  int32_t disks = 1;
  uint32_t placed = 0;
  while (placed < pending) {
    uint32_t space = static_cast<uint32_t>(capacity);
    for (;;) {
      // First slot whose size fits; sizes fall along the keys.
      uint64_t bound = (uint64_t{space} << 32) | 0xffffffffu;
      uint32_t p = static_cast<uint32_t>(
          std::lower_bound(pack_key, pack_key + pending, bound,
                           [](uint64_t key, uint64_t b) { return key > b; }) -
          pack_key);
      p = pack_find(p);
      if (p == pending) break;
      pack_next[p] = p + 1;
      uint32_t e = static_cast<uint32_t>(pack_key[p]);
      space -= static_cast<uint32_t>(pack_key[p] >> 32);
      order[placed++] = static_cast<int32_t>(e);
      disk[e] = disks;
    }
    if (placed < pending) disks++;
  }
  for (uint32_t i = 0; i < n; i++)
    if (disk[i] == 0) order[placed++] = static_cast<int32_t>(i);
  return disks;
}

void trial_prepare(int32_t capacity) {
  const uint32_t n = file_table.file_count;
  kernel.count = n;
  kernel.capacity = capacity;
  kernel.reciprocal = mod_reciprocal(n > 0 ? n : 1);
  for (uint32_t i = 0; i < n; i++)
    kernel.sizes[i] = base::entry_pending(i) ? static_cast<uint32_t>(file_table.file_size[i]) : 0;
}

int32_t trial_run(int32_t limit) {
  const uint32_t n = kernel.count;
  const uint64_t r = kernel.reciprocal;
  uint32_t* __restrict w = kernel.work;
  memcpy(w, kernel.sizes, n * sizeof w[0]);

  // Four consecutive generator states stepped four draws at a time: the
  // same draws in the same order, without one long multiply chain.
  constexpr uint32_t A2 = RNG_MUL * RNG_MUL;
  constexpr uint32_t A4 = A2 * A2;
  constexpr uint32_t C4 = RNG_ADD * (RNG_MUL * A2 + A2 + RNG_MUL + 1);
  auto swap_with = [w, n, r](uint32_t j, uint32_t state) {
    uint32_t m = mod_fast((state >> 16) & 0x7fff, n, r);
    uint32_t a = w[j];
    w[j] = w[m];
    w[m] = a;
  };
  uint32_t state = rng_state;
  uint32_t j = 0;
  if (n >= 4) {
    uint32_t s0 = state * RNG_MUL + RNG_ADD;
    uint32_t s1 = s0 * RNG_MUL + RNG_ADD;
    uint32_t s2 = s1 * RNG_MUL + RNG_ADD;
    uint32_t s3 = s2 * RNG_MUL + RNG_ADD;
    for (;;) {
      swap_with(j, s0);
      swap_with(j + 1, s1);
      swap_with(j + 2, s2);
      swap_with(j + 3, s3);
      j += 4;
      if (j + 4 > n) break;
      s0 = s0 * A4 + C4;
      s1 = s1 * A4 + C4;
      s2 = s2 * A4 + C4;
      s3 = s3 * A4 + C4;
    }
    state = s3;
  }
  for (; j < n; j++) {
    state = state * RNG_MUL + RNG_ADD;
    swap_with(j, state);
  }
  rng_state = state;

  // Next fit without a branch per entry: the cut-off is looked at per block.
  const int32_t capacity = kernel.capacity;
  int32_t disks = 1;
  int32_t space = capacity;
  for (j = 0; j < n;) {
    uint32_t end = n - j > 256 ? j + 256 : n;
    for (; j < end; j++) {
      int32_t size = static_cast<int32_t>(w[j]);
      int32_t left = space - size;
      int32_t fresh = capacity - size;
      disks += left < 0;
      space = left < 0 ? fresh : left;
    }
    if (disks >= limit) return limit;
  }
  return disks;
}

int32_t trial_record(uint32_t state) {
  const uint32_t n = file_table.file_count;
  const int32_t capacity = kernel.capacity;
  rng_state = state;
  for (uint32_t j = 0; j < n; j++) plan.shuffle_order[j] = static_cast<int32_t>(j);
  for (uint32_t j = 0; j < n; j++) {
    uint32_t m = mod_fast(static_cast<uint32_t>(rng_next()), n, kernel.reciprocal);
    std::swap(plan.shuffle_order[j], plan.shuffle_order[m]);
  }
  int32_t disks = 1;
  int32_t space = capacity;
  for (uint32_t j = 0; j < n; j++) {
    int32_t e = plan.shuffle_order[j];
    plan.trial_disk[e] = 0;
    if (!base::entry_pending(static_cast<uint32_t>(e))) continue;
    int32_t size = static_cast<int32_t>(file_table.file_size[e]);
    if (space - size < 0) {
      disks++;
      space = capacity;
    }
    space -= size;
    plan.trial_disk[e] = disks;
  }
  for (uint32_t k = 0; k < n; k++) {
    int32_t e = plan.shuffle_order[k];
    plan.plan_order[k] = e;
    plan.plan_disk[e] = plan.trial_disk[e];
  }
  return disks;
}

void plan_arrangement() {
  // The search counts in 32 bits: capacities stay below 2 GiB.
  const int32_t capacity = static_cast<int32_t>(target.blank_capacity);
  const uint32_t n = file_table.file_count;
  const double t0 = platform::clock_ms() / 1000.0;
  rng_seed(static_cast<uint32_t>(static_cast<int64_t>(n * t0)));

  for (uint32_t i = 0; i < n; i++) {
    if (!base::entry_pending(i)) continue;
    if (file_table.file_size[i] > static_cast<uint64_t>(capacity)) {
      platform::con_printf("File %s is %ld bytes long; thus cannot fit.\n",
                           base::shown_name(file_table.file_name[i]).c_str(),
                           static_cast<long>(file_table.file_size[i]));
      base::entry_retire(i, base::RETIRE_UNCOUNTED);
    }
  }

  // 64 bits: the sizes may add up past 2 GiB; the minimum itself is at most
  // the number of entries.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; i++)
    if (base::entry_pending(i)) sum += file_table.file_size[i];
  const uint64_t cap = static_cast<uint64_t>(capacity);
  const int32_t minimum = static_cast<int32_t>((sum + cap - 1) / cap);
  platform::con_printf("Theoretic minimum number of diskettes is %d\n", minimum);

  if (base::settings.harder_seconds < 1) base::settings.harder_seconds = 15;
  platform::con_printf("Trying for %d seconds to find the best arrangement..\n",
                       base::settings.harder_seconds);

  // The default mode's packing is the first candidate: random next fit alone
  // is far worse than best fit for many files, and a plan always exists.
  int32_t best = default_pack(capacity, plan.plan_order, plan.plan_disk);
  platform::con_printf("Best so far is %d disks\n", best);
  if (stops_early(best, minimum)) return;

  trial_prepare(capacity);
  const double budget = base::settings.harder_seconds;
  double elapsed = platform::clock_ms() / 1000.0 - t0;
  while (elapsed < budget) {
    elapsed = platform::clock_ms() / 1000.0 - t0;
    uint32_t start_state = rng_state;
    int32_t disks = trial_run(best);
    if (disks < best) {
      platform::con_printf("Best so far is %d disks\n", disks);
      best = disks;
      trial_record(start_state);
      if (stops_early(best, minimum)) break;
    }
  }
}

int32_t next_planned_file() {
  const int32_t n = static_cast<int32_t>(file_table.file_count);
  for (int32_t p = plan.plan_position + 1; p < n; p++) {
    int32_t e = plan.plan_order[p];
    if (!base::entry_pending(static_cast<uint32_t>(e))) continue;
    // A named entry the plan gives no diskette is unplanned: with no plan
    // made at all (all zero) the walk ends at once.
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
