#include "place/select.h"

#include <errno.h>

#include <algorithm>
#include <new>
#include <vector>

#include "place/planner.h"
#include "place/probe.h"
#include "place/skip_links.h"
#include "place/too_large.h"
#include "volume/drive.h"
#include "volume/file_cost.h"
#include "volume/in_drive.h"

namespace pako::place {

namespace {

// The last live slot at or before p.
uint32_t live_at_or_before(fit_index& x, uint32_t p) { return skip_find(x.link, p); }

void slot_kill(fit_index& x, uint32_t p) { skip_use(x.link, p, p - 1); }

void index_build(const base::file_table& table, fit_index& x) {
  try {
    std::vector<uint32_t>& order = x.order;
    order.clear();
    for (uint32_t i = 0; i < table.count(); i++)
      if (table.pending(i)) order.push_back(i);
    std::sort(order.begin(), order.end(), [&table](uint32_t a, uint32_t b) {
      base::byte_count sa = table.size(a), sb = table.size(b);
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

// The best fit's choice as the selector hands it out.
selection chosen(std::optional<uint32_t> index) {
  return index ? selection::file(*index) : selection::new_diskette();
}

}  // namespace

selection select_file(volume::drive& target, selector& s) {
  if (!s.plan) return chosen(best_fit_file(target, s));
  selection r = next_planned_file(*s.plan, s.table);
  if (r.kind != selection::PLAN_DONE) return r;
  bool left = std::any_of(s.left_by_plan.begin(), s.left_by_plan.end(),
                          [&s](uint32_t e) { return s.table.pending(e); });
  return left ? chosen(best_fit_file(target, s)) : r;
}

void pass_over(selector& s, uint32_t index) {
  fit_index& x = s.index;
  if (x.passed.size() <= index) x.passed.resize(s.table.count(), 0);
  if (!x.passed[index]) x.passed_list.push_back(index);
  x.passed[index] = 1;
  if (s.plan) s.left_by_plan.push_back(index);
}

void returned(selector& s, uint32_t index) {
  // The index forgot the entry when it retired: made afresh at its next use.
  if (s.index.built && !s.index.failed) s.index.built = false;
  pass_over(s, index);
}

void volume_changed(selector& s) {
  for (uint32_t e : s.index.passed_list) s.index.passed[e] = 0;
  s.index.passed_list.clear();
  s.manifest.lines = 0;
  s.marks.next_volume();
}

void tree_ready(selector& s, const volume::volume_shape& shape,
                std::function<bool(const std::string&)> ask) {
  tree_model& m = s.trees[folds_case(shape.family) ? 1 : 0];
  if (!m.built) tree_build(m, s.table, folds_case(shape.family));
  s.rules = tree_rules{};
  s.names_apart = !m.matters() && !folds_case(shape.family);
  if (!m.matters()) return;
  s.rules.model = &m;
  s.rules.marks = &s.marks;
  s.rules.table = &s.table;
  s.rules.dir_bytes = volume::dir_bytes(shape);
  s.rules.ask = std::move(ask);
}

void placed(selector& s, uint32_t i) {
  if (s.rules.model) s.rules.place(i);
}

std::optional<uint32_t> best_fit_file(volume::drive& target, selector& s) {
  probe_result probe = probe_diskette(target, s.limits);
  if (probe.read_only) {
    volume::say_volume_spent(target.letter(), EROFS);
    return std::nullopt;
  }
  // No volume of this run's in the drive: nothing fits, nothing drops.
  if (!probe.in_drive) return std::nullopt;
  // A file the file system cannot hold is as good as larger than the
  // volume, whole or free; the choice among the others is the same.
  base::byte_count total = probe.total_bytes;
  base::byte_count free = probe.free_bytes;
  if (probe.max_file_size) {
    total = std::min<base::byte_count>(total, probe.max_file_size);
    free = std::min<base::byte_count>(free, probe.max_file_size);
  }
  // On a blank volume the choice drops all of these, in table order.
  if (!probe.blank_flag) drop_larger_than(s.table, s.account, total, &s.index.swept);
  s.manifest.unit = probe.unit_bytes;
  tree_ready(s, probe.shape(), [&target](const std::string& dir) { return target.has_dir(dir); });
  return best_fit_choose(free, probe.blank_flag, s);
}

std::optional<uint32_t> best_fit_choose(base::byte_count free, bool blank, selector& s) {
  fit_index& index = s.index;
  manifest_room& m = s.manifest;
  if (m.on) {
    // Every file's line counts as the longest: the order by size holds.
    uint64_t keep = volume::manifest_room_bytes(m.existing + m.lines + m.line_max, m.unit);
    free = free > keep ? free - keep : 0;
  }
  const std::vector<char>* passed = index.passed_list.empty() ? nullptr : &index.passed;
  const tree_rules* rules = s.rules.model ? &s.rules : nullptr;
  // A file that fits a blank volume only without its directories never
  // fits one: dropped as the larger ones are, in table order.
  if (rules && blank && free < s.tree_swept) {
    s.tree_swept = free;
    for (uint32_t i = 0; i < s.table.count(); i++)
      if (s.table.pending(i) && s.table.size(i) <= free && s.table.size(i) + rules->full(i) > free)
        too_large_drop(s.table, s.account, i);
  }
  std::optional<uint32_t> chosen =
      s.limits.max_files > base::MAX_FILES
          ? best_fit_indexed(s.table, s.account, free, blank, index, rules)
          : best_fit_scan(s.table, s.account, free, blank, passed, rules);
  if (chosen && m.on) m.lines += m.line_max;
  return chosen;
}

std::optional<uint32_t> best_fit_scan(base::file_table& table, base::account& account,
                                      base::byte_count free, bool blank,
                                      const std::vector<char>* passed, const tree_rules* rules) {
  base::byte_count best_room = UINT64_MAX;
  std::optional<uint32_t> result;
  for (uint32_t i = 0; i < table.count(); i++) {
    if (!table.pending(i)) continue;
    base::byte_count size = table.size(i);
    if (blank && free < size) {
      too_large_drop(table, account, i);
      continue;
    }
    if (passed && i < passed->size() && (*passed)[i]) continue;
    if (rules) {
      // By size, as without: the largest that fits with its directories.
      if (size > free || (result && size < table.size(*result))) continue;
      if (rules->taken(i) || size + rules->extra(i) > free) continue;
      result = i;
      continue;
    }
    int64_t room = static_cast<int64_t>(free - size);
    if (room >= 0 && static_cast<base::byte_count>(room) <= best_room) {
      best_room = static_cast<base::byte_count>(room);
      result = i;
    }
  }
  return result;
}

std::optional<uint32_t> best_fit_indexed(base::file_table& table, base::account& account,
                                         base::byte_count free, bool blank, fit_index& x,
                                         const tree_rules* rules) {
  if (!x.built) index_build(table, x);
  if (x.failed) return best_fit_scan(table, account, free, blank, nullptr, rules);
  // Free space past 2^63 (all bits set) is, as in the scan, room for
  // nothing: no room is positive, sizes staying below it.
  if (free > INT64_MAX) return std::nullopt;
  const std::vector<uint32_t>& order = x.order;
  // Slots 1..fits hold the sizes up to free.
  uint32_t fits = static_cast<uint32_t>(
      std::partition_point(order.begin(), order.end(),
                           [free, &table](uint32_t e) { return table.size(e) <= free; }) -
      order.begin());

  if (blank) {
    // Every live slot above fits drops; the messages go in table order.
    std::vector<uint32_t>& dropped = x.dropped;
    dropped.clear();
    for (uint32_t p = live_at_or_before(x, static_cast<uint32_t>(order.size())); p > fits;
         p = live_at_or_before(x, p)) {
      uint32_t e = order[p - 1];
      slot_kill(x, p);
      if (table.pending(e)) dropped.push_back(e);
    }
    std::sort(dropped.begin(), dropped.end());
    for (uint32_t e : dropped) too_large_drop(table, account, e);
  }

  for (uint32_t p = live_at_or_before(x, fits); p > 0; p = live_at_or_before(x, p)) {
    uint32_t e = order[p - 1];
    if (!table.pending(e)) {
      slot_kill(x, p);  // retired since: copied, skipped or dropped by the plan
      continue;
    }
    if ((e < x.passed.size() && x.passed[e]) ||
        (rules && (rules->taken(e) || table.size(e) + rules->extra(e) > free))) {
      p--;  // waits for another volume: stays, and the search goes below it
      continue;
    }
    return e;
  }
  return std::nullopt;
}

}  // namespace pako::place
