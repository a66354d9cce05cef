// Emptying the target diskette under /W.
#pragma once

#include <stdint.h>

#include "platform/volume.h"

namespace pako::disk {

constexpr uint32_t MAX_DIR_ENTRIES = 500;

// Deletes every file and directory that a search finds on the target drive,
// then puts the current drive and directory back.
void wipe_diskette(platform::volume& target);
// Deletes everything in the directory `name` (relative, or "\" for the
// root) and then the directory itself unless it is a root.
void wipe_dir(const char* name);

}  // namespace pako::disk
