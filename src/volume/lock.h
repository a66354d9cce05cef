// One run per drive and per volume. A run locks its drive's place for the
// whole run, before anything is written (a second run on the same drive,
// from another terminal or a cron job, would write the same volume, its
// chunks among ours); and the volume in the drive (its file system,
// whatever names it) from when it first measures it until another takes its
// place. A volume another run holds is in use: never written, wiped or
// counted on. The locks are lock files (lock_file.h).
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
// What names the volume `id` (in the drive now) for the lock: its file
// system (the device number every mount of it shows: a bind mount, a
// second mount of its device, the device itself); for a folder volume the
// folder's own directory, with *shared the file system it shares with
// other folders but not with a run that takes the whole file system as its
// volume. *shared is empty when there is none.
std::string volume_lock_key(const volume_kind& kind, const volume_id& id, std::string* shared);

// Locks drive `letter` and the volume in it, if any, for the whole run.
// Does nothing for a drive that is not mapped (the run says what is wrong
// when it uses it). Ends the run through fatal when another run holds
// either, or when no lock can be had.
void lock_drive(const drives& d, char letter);

// Takes the lock of the volume in the drive (`known` when it was just
// measured; looked up otherwise). True when this run holds it, or when
// nothing is in the drive. A volume another run holds: says so and returns
// false; it stays the volume taken last, which a change waits to see go.
// Ends the run through fatal when no lock can be had at all.
bool volume_take(drive& target, const volume_id* known = nullptr);

}  // namespace pako::volume
