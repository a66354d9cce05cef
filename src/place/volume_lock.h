// One run per volume: the volume in the target drive is locked when this run
// first measures it (or is about to wipe it), and a volume that another run
// holds is in use, never written, wiped or counted on.
#pragma once

#include "platform/volume.h"

namespace pako::place {

// Takes the lock of the volume in the drive (`known` when it was just
// measured; looked up otherwise). True when this run holds it, or when
// nothing is in the drive. A volume another run holds: says so and returns
// false; it stays the volume taken last, which a change waits to see go.
// Ends the run through fatal when no lock can be had at all.
bool volume_take(platform::volume& target, const platform::volume_id* known = nullptr);

}  // namespace pako::place
