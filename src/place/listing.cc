#include "place/listing.h"

#include <functional>
#include <string>

#include "base/log.h"
#include "base/shown.h"
#include "place/planner.h"
#include "platform/console.h"
#include "volume/drive.h"
#include "volume/file_cost.h"

namespace pako::place {
namespace {

// The volume the listing fills: what is free on it and what its files take,
// as the probe would see them after each copy.
struct paper_volume {
  base::byte_count free;
  uint64_t in_use;  // counts for the blank test only
  bool blank() const { return in_use <= BLANK_SLACK; }
};

void list_line(const base::file_table& table, uint32_t volume, uint32_t index) {
  // Under /S where it goes on the volume; else the source, as named.
  std::string shown = base::shown_name(
      (table.folders ? table.volume_path(index) : table.path(index)).c_str());
  unsigned long long bytes = table.size(index);
  platform::con_printf("%u\t%llu\t%s\n", volume, bytes, shown.c_str());
  base::log_printf("%u\t%llu\t%s\n", volume, bytes, shown.c_str());
}

// What a copy of the entry takes on the volume, by its rules: whole units,
// and on a mounted volume its block map and entry (the planner's model).
uint64_t taken(const base::file_table& table, const probe_result& probe, uint32_t index) {
  if (table.is_dir(index)) return 0;  // its directories are counted beside it
  volume::volume_model model = volume::model_of(probe.shape(), 0, 0);
  uint64_t units = volume::file_units(model, table.size(index), table.name(index));
  return units * model.quantum;
}

void list_best_fit(const probe_result& first, uint64_t blank_free, volume::drive* in_drive,
                   selector& s) {
  base::file_table& table = s.table;
  paper_volume v{first.free_bytes, first.blank_flag ? 0 : BLANK_SLACK + 1};
  uint32_t volume = 1;
  s.manifest.unit = first.unit_bytes;
  // The first volume is the one in the drive (unless counted as wiped): it
  // is asked which directories it holds.
  std::function<bool(const std::string&)> ask;
  if (in_drive) ask = [in_drive](const std::string& dir) { return in_drive->has_dir(dir); };
  tree_ready(s, first.shape(), ask);
  while (table.files_left != 0) {
    std::optional<uint32_t> index = best_fit_choose(v.free, v.blank(), s);
    if (!index) {
      // The next volume: blank, of the first one's size.
      if (table.files_left == 0) break;
      v = paper_volume{blank_free, 0};
      volume++;
      volume_changed(s);
      tree_ready(s, first.shape(), nullptr);
      s.manifest.existing = 0;  // blank
      continue;
    }
    uint64_t cost = taken(table, first, *index);
    if (s.rules.model) cost += s.rules.extra(*index);
    placed(s, *index);
    v.free = cost >= v.free ? 0 : v.free - cost;
    v.in_use += cost;
    list_line(table, volume, *index);
    table.retire(*index);
  }
}

void list_plan(plan_record& plan, base::file_table& table) {
  uint32_t volume = 1;
  for (;;) {
    selection next = next_planned_file(plan, table);
    if (next.kind == selection::PLAN_DONE) return;
    if (next.kind == selection::NEW_DISKETTE) {
      volume++;
      continue;
    }
    list_line(table, volume, next.index);
    table.retire(next.index);
  }
}

}  // namespace

void list_arrangement(const probe_result& first, uint64_t blank_free, volume::drive* in_drive,
                      selector& s) {
  if (s.plan) list_plan(*s.plan, s.table);
  else list_best_fit(first, blank_free, in_drive, s);
}

}  // namespace pako::place
