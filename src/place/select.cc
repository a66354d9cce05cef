#include "place/select.h"

#include <errno.h>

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

// The last live slot at or before p.
uint32_t live_at_or_before(fit_index& x, uint32_t p) { return skip_find(x.link, p); }

void slot_kill(fit_index& x, uint32_t p) { skip_use(x.link, p, p - 1); }

void index_build(fit_index& x) {
  try {
    std::vector<uint32_t>& order = x.order;
    order.clear();
    for (uint32_t i = 0; i < file_table.file_count; i++)
      if (base::entry_pending(i)) order.push_back(i);
    std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
      base::byte_count sa = file_table.file_size[a], sb = file_table.file_size[b];
      return sa != sb ? sa < sb : a < b;
    });
    skip_init(x.link, static_cast<uint32_t>(order.size()));
    x.dropped.reserve(order.size());
  } catch (const std::bad_alloc&) {
    x = fit_index{};
    x.failed = true;
  }
  x.built = true;
}

void drop(uint32_t i) { too_large_drop(i); }

}  // namespace

int32_t select_file(platform::volume& target, selector& s) {
  if (!s.plan) return best_fit_file(target, s.index);
  int32_t r = next_planned_file(*s.plan);
  if (r != SELECT_PLAN_DONE) return r;
  bool left = std::any_of(s.left_by_plan.begin(), s.left_by_plan.end(),
                          [](uint32_t e) { return base::entry_pending(e); });
  return left ? best_fit_file(target, s.index) : r;
}

void pass_over(selector& s, uint32_t index) {
  fit_index& x = s.index;
  if (x.passed.size() <= index) x.passed.resize(file_table.file_count, 0);
  if (!x.passed[index]) x.passed_list.push_back(index);
  x.passed[index] = 1;
  if (s.plan) s.left_by_plan.push_back(index);
}

void volume_changed(selector& s) {
  for (uint32_t e : s.index.passed_list) s.index.passed[e] = 0;
  s.index.passed_list.clear();
}

int32_t best_fit_file(platform::volume& target, fit_index& index) {
  probe_result probe = probe_diskette(target);
  if (probe.read_only) {
    say_volume_spent(target.letter(), EROFS);
    return SELECT_NEW_DISKETTE;
  }
  // A file the file system cannot hold is as good as larger than the
  // volume, whole or free; the choice among the others is the same.
  base::byte_count total = probe.total_bytes;
  // A failed probe keeps all bits set, as large as no size can be.
  base::byte_count free = static_cast<base::byte_count>(probe.free_bytes);
  if (probe.max_file_size) {
    total = std::min<base::byte_count>(total, probe.max_file_size);
    free = std::min<base::byte_count>(free, probe.max_file_size);
  }
  // On a blank volume the choice drops all of these, in table order.
  if (probe.free_bytes >= 0 && !probe.blank_flag) drop_larger_than(total, &index.swept);
  return best_fit_choose(free, probe.blank_flag, index);
}

int32_t best_fit_choose(base::byte_count free, bool blank, fit_index& index) {
  const std::vector<char>* passed = index.passed_list.empty() ? nullptr : &index.passed;
  return base::limits.max_files > base::MAX_FILES ? best_fit_indexed(free, blank, index)
                                                  : best_fit_scan(free, blank, passed);
}

int32_t best_fit_scan(base::byte_count free, bool blank, const std::vector<char>* passed) {
  base::byte_count best_room = UINT64_MAX;
  int32_t result = -1;
  for (uint32_t i = 0; i < file_table.file_count; i++) {
    if (!base::entry_pending(i)) continue;
    base::byte_count size = file_table.file_size[i];
    // A failed probe (all bits set) is never below a size: nothing drops.
    if (blank && free < size) {
      drop(i);
      continue;
    }
    if (passed && i < passed->size() && (*passed)[i]) continue;
    int64_t room = static_cast<int64_t>(free - size);
    if (room >= 0 && static_cast<base::byte_count>(room) <= best_room) {
      best_room = static_cast<base::byte_count>(room);
      result = static_cast<int32_t>(i);
    }
  }
  return result;
}

int32_t best_fit_indexed(base::byte_count free, bool blank, fit_index& x) {
  if (!x.built) index_build(x);
  if (x.failed) return best_fit_scan(free, blank);
  // All bits set: a failed probe; no size is above it, and no room is
  // positive (sizes stay below 2^63).
  if (free > INT64_MAX) return -1;
  const std::vector<uint32_t>& order = x.order;
  // Slots 1..fits hold the sizes up to free.
  uint32_t fits = static_cast<uint32_t>(
      std::partition_point(order.begin(), order.end(),
                           [free](uint32_t e) { return file_table.file_size[e] <= free; }) -
      order.begin());

  if (blank) {
    // Every live slot above fits drops; the messages go in table order.
    std::vector<uint32_t>& dropped = x.dropped;
    dropped.clear();
    for (uint32_t p = live_at_or_before(x, static_cast<uint32_t>(order.size())); p > fits;
         p = live_at_or_before(x, p)) {
      uint32_t e = order[p - 1];
      slot_kill(x, p);
      if (base::entry_pending(e)) dropped.push_back(e);
    }
    std::sort(dropped.begin(), dropped.end());
    for (uint32_t e : dropped) drop(e);
  }

  for (uint32_t p = live_at_or_before(x, fits); p > 0; p = live_at_or_before(x, p)) {
    uint32_t e = order[p - 1];
    if (!base::entry_pending(e)) {
      slot_kill(x, p);  // retired since: copied, skipped or dropped by the plan
      continue;
    }
    if (e < x.passed.size() && x.passed[e]) {
      p--;  // waits for another volume: stays, and the search goes below it
      continue;
    }
    return static_cast<int32_t>(e);
  }
  return -1;
}

}  // namespace pako::place
