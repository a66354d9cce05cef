// What the folder passes pack (folder_plan.h): the table's pending entries
// with what each and each directory takes on a volume, and a plan of them.
#pragma once

#include <stdint.h>

#include <vector>

#include "base/file_table.h"
#include "place/volume_tree.h"

namespace pako::place {

// What is packed: entries of the table (pending, each no larger than a
// volume with its directories), what each takes and what each directory of
// the model takes, in planner units, on volumes of `capacity` units.
struct tree_pack {
  const base::file_table& table;
  const tree_model& model;
  std::vector<uint32_t> entries;    // table entries, as the plan numbers them
  std::vector<uint64_t> units;      // per planned entry
  std::vector<uint64_t> dir_units;  // per volume directory of the model
  uint64_t capacity = 0;

  uint32_t size() const { return static_cast<uint32_t>(entries.size()); }
  // Units of entry k with every directory it needs.
  uint64_t whole(uint32_t k) const;
};

// A plan: per planned entry its volume from 0, NO_VOLUME for none.
using tree_plan = std::vector<uint32_t>;
inline constexpr uint32_t NO_VOLUME = UINT32_MAX;

// The volumes a plan uses.
uint32_t plan_volumes(const tree_plan& plan);

}  // namespace pako::place
