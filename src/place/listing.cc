#include "place/listing.h"

#include "base/file_table.h"
#include "base/settings.h"
#include "base/shown.h"
#include "place/planner.h"
#include "platform/console.h"
#include "platform/volume.h"

namespace pako::place {
namespace {

using base::file_table;

// The volume the listing fills: what is free on it and what its files take,
// as the probe would see them after each copy.
struct paper_volume {
  int64_t free;
  uint64_t in_use;  // counts for the blank test only
  bool blank() const { return in_use <= BLANK_SLACK; }
};

void list_line(uint32_t volume, uint32_t index) {
  std::string shown = base::shown_name(file_table.file_name[index]);
  unsigned long long bytes = file_table.file_size[index];
  platform::con_printf("%u\t%llu\t%s\n", volume, bytes, shown.c_str());
  base::log_printf("%u\t%llu\t%s\n", volume, bytes, shown.c_str());
}

// What a copy of the entry takes on the volume, by its rules: whole units,
// and on a mounted volume its block map and entry (the planner's model).
uint64_t taken(const probe_result& probe, uint32_t index) {
  volume_model model = volume_of(probe, 0, 0);
  uint64_t units = file_units(model, file_table.file_size[index], file_table.file_name[index]);
  return units * model.quantum;
}

void list_best_fit(const probe_result& first, uint64_t blank_free, selector& s) {
  paper_volume v{first.free_bytes, first.blank_flag ? 0 : BLANK_SLACK + 1};
  uint32_t volume = 1;
  while (file_table.files_left != 0) {
    int32_t index = best_fit_choose(static_cast<base::byte_count>(v.free), v.blank(), s.index);
    if (index < 0) {
      // The next volume: blank, of the first one's size.
      if (file_table.files_left == 0) break;
      v = paper_volume{static_cast<int64_t>(blank_free), 0};
      volume++;
      continue;
    }
    uint64_t cost = taken(first, static_cast<uint32_t>(index));
    v.free = cost >= static_cast<uint64_t>(v.free) ? 0 : v.free - static_cast<int64_t>(cost);
    v.in_use += cost;
    list_line(volume, static_cast<uint32_t>(index));
    base::entry_retire(static_cast<uint32_t>(index));
  }
}

void list_plan(plan_record& plan) {
  uint32_t volume = 1;
  for (;;) {
    int32_t index = next_planned_file(plan);
    if (index == SELECT_PLAN_DONE) return;
    if (index == SELECT_NEW_DISKETTE) {
      volume++;
      continue;
    }
    list_line(volume, static_cast<uint32_t>(index));
    base::entry_retire(static_cast<uint32_t>(index));
  }
}

}  // namespace

void list_arrangement(const probe_result& first, uint64_t blank_free, selector& s) {
  if (s.plan) list_plan(*s.plan);
  else list_best_fit(first, blank_free, s);
}

}  // namespace pako::place
