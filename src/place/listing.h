// /N: the arrangement a run would make, listed instead of copied.
#pragma once

#include "place/probe.h"
#include "place/select.h"

namespace pako::place {

// Chooses the files as the run would, from `first` (the probe of the
// volume in the drive, or of it as wiped under /W) on, taking every later
// volume to be blank and as large as the first could hold; under /H
// (s.plan set) walks the plan. Prints, and logs, one line per file in the
// order the run would copy them: "VOLUME\tBYTES\tNAME" (volumes from 1),
// NAME the source as named, or under /S where it goes on the volume.
// Touches no volume and no source; the chosen entries are retired.
// `in_drive` is the volume `first` measured, asked which directories it
// holds (nullptr: none, as wiped).
void list_arrangement(const probe_result& first, uint64_t blank_free, volume::drive* in_drive,
                      selector& s);

}  // namespace pako::place
