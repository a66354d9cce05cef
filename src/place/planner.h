// Trying harder: plan the arrangement of the whole set before copying, then
// hand the files out in plan order.
#pragma once

#include <stdint.h>

#include <vector>

#include "base/account.h"
#include "base/file_table.h"
#include "place/probe.h"
#include "place/selection.h"
#include "volume/file_cost.h"

namespace pako::place {

// Owned by the run; main thread only.
struct plan_record {
  // The first blank volume, as require_blank found it: its free bytes are
  // the capacity of every volume of the plan.
  probe_result blank;
  base::byte_count blank_capacity = 0;
  // /V: every volume carries a manifest, whose room the plan keeps.
  bool manifest = false;
  // The best plan: written by the planner, read by the plan walker. Per
  // position the entry copied there; per entry its diskette from 1, 0 for
  // an entry the plan leaves out. Empty until a plan is made.
  std::vector<int32_t> plan_order;
  std::vector<int32_t> plan_disk;
  // The walker's place in the plan: written and read by the walker.
  int32_t plan_position = -1;
  int32_t plan_current_disk = 1;
};

// The program's own generator: state = state * 1103515245 + 12345, yielding
// bits 16 to 30. It seeds the search. Owned by the run.
struct generator {
  uint32_t state = 0;
  void seed(uint32_t s) { state = s; }
  int32_t next();
};

// Records the probe of the volume in the drive as the plan's blank volume,
// and ends the run through fatal when it is not blank.
void require_blank(const probe_result& probe, plan_record& plan, base::file_table& table,
                   base::account& account);
// Searches for the arrangement of the table's pending entries for `seconds`
// (below 1: the default, 15); fills plan_order and plan_disk. A file no
// blank volume can hold is said so (console and log), noted in the
// account and left out.
void plan_arrangement(plan_record& plan, base::file_table& table, base::account& account,
                      int32_t seconds, generator& rng);
// The next entry of the plan, a new diskette where one begins, or the end.
selection next_planned_file(plan_record& plan, const base::file_table& table);
// The entry handed out last was not copied and is to be handed out again
// (on the next volume): the walker steps back to before it.
void plan_hand_back(plan_record& plan);

// The planner units entry i takes on a volume of the model: the file, and
// under /V its line in the volume's manifest. keep_manifest_room takes
// what the manifest needs besides its lines from the model's capacity.
uint64_t planned_units(const plan_record& plan, const volume::volume_model& v,
                       const base::file_table& table, uint32_t i);
void keep_manifest_room(volume::volume_model* v);

// Packs the pending entries the way the default mode would onto blank
// volumes holding `capacity` units, each entry taking units[i]: the largest
// remaining file that fits (by units, then bytes; ties to the higher index),
// volume after volume. Fills order (all entries, the unplanned last) and
// disk per entry (0 for empty entries and ones over `capacity`); returns
// the volumes used (1 when nothing is placed).
int32_t default_pack(const base::file_table& table, const std::vector<uint64_t>& units,
                     uint64_t capacity, std::vector<int32_t>* order, std::vector<int32_t>* disk);

}  // namespace pako::place
