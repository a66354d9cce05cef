// Lock files: exclusive or shared locks, held while they are needed, on
// small files outside the volumes, in one place for all users. What PAKO
// locks with them (a drive's place, the volume in it) is lock.h. A lock
// dies with its process (flock), so a killed run never leaves a drive
// locked.
#pragma once

#include <string>
#include <vector>


namespace pako::volume {

// $PAKO_LOCK_DIR when it is set and not empty, else nullptr.
const char* lock_dir_own();

// Takes the lock of `key`, exclusive, without waiting. The lock files lie
// in one place for all users: $PAKO_LOCK_DIR alone when lock_dir_own() is
// set (EINVAL when that is not an absolute path), else /run/lock, else /tmp/pako-locks (made sticky and writable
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

// The directories a lock file may lie in, in the order the locks try
// them; and the one where this run's locks lie (open, the locks': not to
// be closed), or -1 when no lock is held.
std::vector<std::string> lock_directories();
int lock_held_dir();

// Locks the volume now in the drive: `key` exclusive and, when not empty,
// `shared_key` shared (lock.h: volume_lock_key). The lock of the volume taken
// before, if another, is given up: that volume has left the drive. Returns
// as lock_take; on failure no volume lock is held.
int lock_volume(const std::string& key, const std::string& shared_key, int* holder);

// Removes the lock files while the locks are still held, so that none is
// left behind by a run that ends (the file of a shared lock stays,
// unlocked). Safe on any thread; does nothing when no lock is held. From
// the first lock on, the end of the process (proc_exit) calls it.
void lock_release();

}  // namespace pako::volume
