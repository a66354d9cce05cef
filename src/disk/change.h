// Moving on to the next diskette.
#pragma once

#include "base/settings.h"

namespace pako::volume {
class drive;
class keep;
}  // namespace pako::volume

namespace pako::disk {

// want_new: waits for the next diskette in the target drive (a key under
// /P, else by watching the drive). Then, always, logs the change and wipes
// under /W (never a volume that holds a copy made in this run, nor what
// `keep` says the run still needs).
void new_diskette(bool want_new, volume::drive& target, const base::settings& settings,
                  const volume::keep& keep);

}  // namespace pako::disk
