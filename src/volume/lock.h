// One run per drive and per volume. A run locks its drive's place for the
// whole run, before anything is written (a second run on the same drive,
// from another terminal or a cron job, would write the same volume, its
// chunks among ours); and the volume in the drive (its file system,
// whatever names it) while it uses it: a flock on the volume's own root
// (root_lock.h), taken whenever the drive opens it. A volume another run
// holds is in use: never written, wiped or counted on.
//
// Neither lock is a file in a shared directory: the drive's is a name in
// the system's namespace of abstract socket names (platform/lock.h), which
// no other user can make beforehand or leave behind, and a lock another
// process holds is told by that process's pid as the system knows it.
#pragma once

#include <string>

#include "volume/mount_table.h"

namespace pako::volume {

class drive;
class drives;
class volume_kind;

// What names the drive's place for the lock: its directory with every
// symbolic link resolved, or its block device's number, so that two names
// for one drive are one key.
std::string drive_lock_key(const volume_kind& kind);

// Locks drive `letter` for the whole run, and takes the volume in it, if
// any (its root opened and locked). Does nothing for a drive that is not
// mapped (the run says what is wrong when it uses it). Ends the run through
// fatal when another run holds either, or when no lock can be had.
void lock_drive(const drives& d, char letter);

// Takes the volume in the drive: its root opened, and with it its lock.
// True when this run holds it, or when nothing is in the drive. A volume
// another run holds: says so and returns false; it stays the volume taken
// last, which a change waits to see go.
bool volume_take(drive& target);

// Says that the volume in the drive is another run's, with the holder's
// pid where the system tells it.
void say_volume_held(const drive& target);

}  // namespace pako::volume
