// One run per drive and per volume: exclusive locks, held while they are
// needed, on small files outside the volume. A run locks its drive's place
// for the whole run, and the volume in the drive (its file system, whatever
// names it) from when it first measures it until another takes its place.
// A lock dies with its process (flock), so a killed run never leaves a
// drive locked.
#pragma once

#include <string>

#include "platform/drives.h"

namespace pako::platform {

// What names a drive's place for the lock: its directory with every
// symbolic link resolved, or its block device's number, so that two names
// for one drive (two letters, a link to its directory or device) are one
// key. The directory as given when it cannot be resolved (a folder volume
// that is out of the drive just now).
std::string drive_lock_key(const drive_info& d);

// What names the volume in a drive for the lock: its file system (the
// device number that every mount of it shows: a bind mount, a second mount
// of its device, the device itself), or for a folder volume the folder's own
// directory (device and inode), with *shared_key its file system, which a
// folder shares with other folders but not with a run that takes the whole
// file system as its volume. *shared_key is empty when there is none.
std::string volume_lock_key(const drive_info& d, const volume_id& id, std::string* shared_key);

// Takes the lock of `key`, exclusive, without waiting. The lock files lie
// in one place for all users: $PAKO_LOCK_DIR when that is set (an absolute
// path), else /run/lock, else /tmp/pako-locks (made sticky and writable
// for all, taken only while it is so and belongs to root or to this user);
// only when none of these will do, in $XDG_RUNTIME_DIR or $TMPDIR, which
// other users' runs do not see (said once on the console). The place of
// the run's first lock is the place of all its locks. A lock file is named
// by a hash of the key, made without following a link, taken only as a
// plain file with one name, and holds the pid of the run that holds it.
// Returns 0 when the lock is held (until the process ends, or
// lock_release); EWOULDBLOCK when another process holds it, with *holder
// its pid (0 when it cannot be read); another error number when no lock
// file could be had, with *holder 0.
int lock_take(const std::string& key, int* holder);

// Locks the volume now in the drive: `key` exclusive and, when not empty,
// `shared_key` shared (volume_lock_key). The lock of the volume taken
// before, if another, is given up: that volume has left the drive. Returns
// as lock_take; on failure no volume lock is held.
int lock_volume(const std::string& key, const std::string& shared_key, int* holder);

// The same for the volume in drive number `drive`: `known` when the caller
// has just measured it, else looked up (drive_volume). 0 also when nothing
// is in the drive, or the drive is not mapped: there is nothing to lock.
int lock_volume_in_drive(uint32_t drive, const volume_id* known, int* holder);

// Removes the lock files while the locks are still held, so that none is
// left behind by a run that ends (a lock another run shares stays). Safe on
// any thread; does nothing when no lock is held. proc_exit calls it.
void lock_release();

}  // namespace pako::platform
