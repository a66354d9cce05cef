#include "place/select.h"

#include <algorithm>
#include <new>
#include <vector>

#include "place/planner.h"
#include "place/probe.h"
#include "place/skip_links.h"
#include "place/too_large.h"
#include "platform/console.h"
#include "base/file_table.h"
#include "base/settings.h"
#include "base/shown.h"

namespace pako::place {

using base::file_table;

namespace {

// The remaining entries ordered by (size, index), so that the choice is the
// last live slot among those that fit. link[] skips dead slots: link[p] is p
// while slot p lives, an earlier slot once it is gone; slot 0 stands before
// all and never dies. Main thread only.
struct index_record {
  bool built = false;
  bool failed = false;          // no memory: the scan does the work
  std::vector<uint32_t> order;  // slot p holds entry order[p - 1]
  skip_links link;              // sweeps go down: a used slot links to p - 1
  std::vector<uint32_t> dropped;  // scratch, reserved: drops allocate nothing
};

index_record fit_index;

// The last live slot at or before p.
uint32_t live_at_or_before(uint32_t p) { return skip_find(fit_index.link, p); }

void slot_kill(uint32_t p) { skip_use(fit_index.link, p, p - 1); }

void index_build() {
  try {
    std::vector<uint32_t>& order = fit_index.order;
    order.clear();
    for (uint32_t i = 0; i < file_table.file_count; i++)
      if (base::entry_pending(i)) order.push_back(i);
    std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
      base::byte_count sa = file_table.file_size[a], sb = file_table.file_size[b];
      return sa != sb ? sa < sb : a < b;
    });
    skip_init(fit_index.link, static_cast<uint32_t>(order.size()));
    fit_index.dropped.reserve(order.size());
  } catch (const std::bad_alloc&) {
    fit_index = index_record{};
    fit_index.failed = true;
  }
  fit_index.built = true;
}

void drop(uint32_t i) { too_large_drop(i); }

}  // namespace

int32_t select_file() {
  return base::settings.opt_harder ? next_planned_file() : best_fit_file();
}

int32_t best_fit_file() {
  int64_t free = probe_diskette();
  // A failed probe keeps all bits set, as large as no size can be.
  target.free_bytes = static_cast<base::byte_count>(free);
  // On a blank volume the drops below take all of these, in table order.
  if (free >= 0 && !target.blank_flag) drop_larger_than(target.total_bytes);
  return base::limits.max_files > base::MAX_FILES ? best_fit_indexed() : best_fit_scan();
}

int32_t best_fit_scan() {
  base::byte_count best_room = UINT64_MAX;
  int32_t result = -1;
  for (uint32_t i = 0; i < file_table.file_count; i++) {
    if (!base::entry_pending(i)) continue;
    base::byte_count size = file_table.file_size[i];
    // A failed probe (all bits set) is never below a size: nothing drops.
    if (target.blank_flag && target.free_bytes < size) {
      drop(i);
      continue;
    }
    int64_t room = static_cast<int64_t>(target.free_bytes - size);
    if (room >= 0 && static_cast<base::byte_count>(room) <= best_room) {
      best_room = static_cast<base::byte_count>(room);
      result = static_cast<int32_t>(i);
    }
  }
  return result;
}

int32_t best_fit_indexed() {
  if (!fit_index.built) index_build();
  if (fit_index.failed) return best_fit_scan();
  // All bits set: a failed probe; no size is above it, and no room is
  // positive (sizes stay below 2^63).
  const base::byte_count free = target.free_bytes;
  if (free > INT64_MAX) return -1;
  const std::vector<uint32_t>& order = fit_index.order;
  // Slots 1..fits hold the sizes up to free.
  uint32_t fits = static_cast<uint32_t>(
      std::partition_point(order.begin(), order.end(),
                           [free](uint32_t e) { return file_table.file_size[e] <= free; }) -
      order.begin());

  if (target.blank_flag) {
    // Every live slot above fits drops; the messages go in table order.
    std::vector<uint32_t>& dropped = fit_index.dropped;
    dropped.clear();
    for (uint32_t p = live_at_or_before(static_cast<uint32_t>(order.size())); p > fits;
         p = live_at_or_before(p)) {
      uint32_t e = order[p - 1];
      slot_kill(p);
      if (base::entry_pending(e)) dropped.push_back(e);
    }
    std::sort(dropped.begin(), dropped.end());
    for (uint32_t e : dropped) drop(e);
  }

  for (uint32_t p = live_at_or_before(fits); p > 0; p = live_at_or_before(p)) {
    uint32_t e = order[p - 1];
    if (base::entry_pending(e)) return static_cast<int32_t>(e);
    slot_kill(p);  // retired since: copied, skipped or dropped by the plan
  }
  return -1;
}

void best_fit_index_reset() {
  fit_index = index_record{};
  too_large_reset();
}

}  // namespace pako::place
