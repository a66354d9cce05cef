// Under /H: what the plan puts on the volume it has reached (its share),
// and whether a volume holds it. A volume is measured before it is used,
// and under /W before it is wiped, so that one too small for its share is
// refused as it stands (nothing of it wiped) and one smaller than the first
// that holds its share is taken.
#pragma once

#include <stdint.h>

#include "base/file_table.h"
#include "place/planner.h"
#include "place/probe.h"

namespace pako::place {

// What a share takes on a volume and what the volume offers, in bytes.
struct share_fit {
  bool fits = false;
  uint64_t need = 0;  // the share's files as the volume stores them
  uint64_t room = 0;  // what the volume offers them
};

// Whether the pending entries the plan puts on the volume it is at
// (plan_current_disk) fit a volume measured as `volume` (its free bytes
// and shape: measured as it is, or as it would be once wiped). Files cost
// what they cost on that volume (file_cost.h), which may differ from the
// first one's. Where the plan is walked (entries left over go the default
// way) any volume holds the share.
share_fit plan_share_fit(const plan_record& plan, const base::file_table& table,
                         const probe_result& volume);

}  // namespace pako::place
