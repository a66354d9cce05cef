// Trying harder: plan the arrangement of the whole set before copying, then
// hand the files out in plan order.
#pragma once

#include <stdint.h>

#include <vector>

#include "base/file_table.h"
#include "place/probe.h"
#include "platform/volume.h"

namespace pako::place {

// Main thread only.
struct plan_record {
  // The first blank volume, as require_blank found it: its free bytes are
  // the capacity of every volume of the plan.
  probe_result blank;
  int64_t blank_capacity = 0;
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
// bits 16 to 30. It seeds the search.
void rng_seed(uint32_t seed);
int32_t rng_next();

// Records the probe of the volume in the drive as the plan's blank volume,
// and ends the run through fatal when it is not blank.
void require_blank(const probe_result& probe, plan_record& plan);
// Searches for the arrangement; fills plan_order and plan_disk.
void plan_arrangement(plan_record& plan);
// The next entry of the plan, -1 where a new diskette begins, -2 at the end.
int32_t next_planned_file(plan_record& plan);
// The entry handed out last was not copied and is to be handed out again
// (on the next volume): the walker steps back to before it.
void plan_hand_back(plan_record& plan);

// What a blank volume holds and what a file takes of it, in the planner's
// units: allocation units on a folder volume; on a mounted volume 4-byte
// quanta, so that directory entries count too.
struct volume_model {
  uint64_t unit = 1;        // allocation unit, bytes
  uint64_t quantum = 1;     // bytes per planner unit
  bool metadata = false;    // files cost block maps and directory entries
  uint64_t capacity = 0;    // planner units of a blank volume
  bool mft_records = false; // each file costs an NTFS file record too
  // What a blank volume can name: files (free inodes), or, in a root
  // directory of fixed size (FAT12, FAT16), 32-byte entries, each file
  // taking one and its long-name entries. UINT64_MAX: no such limit.
  uint64_t names = UINT64_MAX;
  bool names_in_entries = false;
  uint64_t name_units = 0;  // what each name takes at least (hold_names)
};

// The model of a volume as probed, holding `free` bytes; on a mounted
// volume the capacity keeps back what the directory of `files` files may
// need beyond their entries.
volume_model volume_of(const probe_result& probe, int64_t free, uint64_t files);
// Planner units a file of `size` bytes named `name` (its last component
// is what the volume stores) takes on such a volume: its size rounded up to
// whole units, plus on a mounted volume its block map and directory entry.
uint64_t file_units(const volume_model& v, base::byte_count size, const char* name);
// The names (see volume_model) a file named `name` takes.
uint64_t name_cost(const volume_model& v, const char* name);
// Makes the model hold in names as well, for a plan whose files take
// `cost` names in all: where a blank volume has fewer, every name takes
// more than 1/(names + 1) of its capacity, so no planned volume needs more
// names than it has.
void hold_names(volume_model* v, uint64_t cost);

// Packs the pending entries the way the default mode would onto blank
// volumes holding `capacity` units, each entry taking units[i]: the largest
// remaining file that fits (by units, then bytes; ties to the higher index),
// volume after volume. Fills order (all entries, the unplanned last) and
// disk per entry (0 for empty entries and ones over `capacity`); returns
// the volumes used (1 when nothing is placed).
int32_t default_pack(const std::vector<uint64_t>& units, uint64_t capacity,
                     std::vector<int32_t>* order, std::vector<int32_t>* disk);

}  // namespace pako::place
