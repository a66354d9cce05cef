// The lock of a volume, so that one run at a time uses it however it is
// named (its device, a bind mount, a second mount), and no file made for
// it anywhere: nothing another user leaves about can stop a run, and a
// lock dies with its process. Two parts:
//   - while its root is open, flock on that root (and, for a volume that is
//     a directory inside a file system, a folder volume or a bind mount of
//     a subdirectory, that file system's root held shared, so that runs on
//     two folders go side by side while a run that takes the whole file
//     system waits);
//   - since the root is let go at every wait for a change (or umount would
//     find it busy), a name (platform/lock.h) keyed as the volume is, its
//     file system's device number or its directory, and the mount it was
//     taken through, held from when it is taken until another volume takes
//     its place in the drive or it leaves the drive, so that no other run
//     takes it up, by any name, while the user changes it. Names of one
//     file system exclude each other (a directory's only its whole file
//     system's) while the mount they were taken through is there: once
//     it is gone, the device number may be another file system's.
#pragma once

#include <string>

#include "volume/mount_table.h"

namespace pako::volume {

// The volume held by its name.
struct volume_hold {
  int fd = -1;       // the name's descriptor, -1: none held
  std::string name;  // the name held
};
// Gives the volume held up.
void volume_hold_release(volume_hold* hold);

// Locks the volume `id` whose root is open at root_fd (a folder volume
// when `folder`): *hold names it (the volume held before, if another, is
// given up: it has left the drive), and *fs_fd is its file system's root,
// held shared, or -1. 0; EWOULDBLOCK when another run holds it, with
// *holder its pid (0 when the system cannot tell), nothing held then; or
// another error number.
int root_lock(int root_fd, const volume_id& id, bool folder, volume_hold* hold, int* fs_fd,
              int* holder);

}  // namespace pako::volume
