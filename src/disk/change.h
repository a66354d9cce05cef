// Moving on to the next diskette.
#pragma once

#include <functional>

#include "base/settings.h"

namespace pako::volume {
class drive;
class keep;
}  // namespace pako::volume

namespace pako::disk {

// Asked of each volume that comes after a change, before anything is done
// to it: whether the run takes it. One it does not take has been said so;
// it is left as it is, and the change goes on.
using volume_check = std::function<bool(volume::drive&)>;

// want_new: waits for the next diskette in the target drive (a key under
// /P, else by watching the drive) that `accept` (when given) takes. Then,
// always, logs the change and the medium, and wipes under /W (never a
// volume that holds a copy made in this run, nor what `keep` says the run
// still needs).
void new_diskette(bool want_new, volume::drive& target, const base::settings& settings,
                  const volume::keep& keep, const volume_check& accept = {});

}  // namespace pako::disk
