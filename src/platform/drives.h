// Names on drives. A drive letter names a host directory that plays the
// role of a diskette drive's root (volume.h says which kinds there are):
//   PAKO_DRIVE_<L>       the directory (or block device) that is drive <L>:
//   PAKO_DRIVE_<L>_SIZE  optional: a folder volume of this many bytes (a count
//                        with an optional K, M, G or T suffix, e.g. 1440K)
// The host file system has no letter: names without a mapped "X:" prefix
// are host paths.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include "platform/volume.h"
#include "platform/walk.h"

namespace pako::platform {

// Parses "1440K", "2M", "4G", "1T", "1474560": decimal digits and an optional
// binary suffix. Returns false on anything else, or past 64 bits.
bool parse_size(const char* text, uint64_t* bytes);

// A name resolved for a call: the directory it lies in and its last part.
// On a drive, dirfd is an open directory inside the drive (never reached
// through a symbolic link, never outside the drive's directory), vol the
// drive's volume, and the caller closes dirfd; leaf is empty for the
// drive's root itself. On the host, dirfd is AT_FDCWD, vol nullptr and leaf
// the whole host path.
struct resolved {
  int dirfd = -1;
  std::string leaf;
  volume* vol = nullptr;
};

// Resolves a name. "A:\DIR\X" and "A:DIR\X" both name DIR\X below drive
// A's root; "\" and "/" both separate there, "." and ".." are followed
// lexically and never leave the drive, and no part may contain ":".
// Returns 0, or an error number (ENOENT for a missing directory, ELOOP for
// a symbolic link on the way, EINVAL for a bad name or an unusable drive).
int name_resolve(const char* name, resolved* out);
// Closes what name_resolve opened.
void resolved_close(resolved* r);

}  // namespace pako::platform
