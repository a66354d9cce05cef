// Moving on to the next diskette.
#pragma once

#include "platform/volume.h"

namespace pako::disk {

// want_new != 0: waits for the next diskette in the target drive (a key
// under /P, else by watching the drive). Then, always, logs the change and
// wipes under /W.
void new_diskette(int want_new, platform::volume& target);

}  // namespace pako::disk
