// One run per drive: an exclusive lock, held until the process ends, on a
// small file outside the volume. The lock dies with its process (flock), so
// a killed run never leaves a drive locked.
#pragma once

#include <string>


namespace pako::platform {

// $PAKO_LOCK_DIR when it is set and not empty, else nullptr.
const char* lock_dir_own();

// Takes the lock of `key`, without waiting. The lock file lies in
// $PAKO_LOCK_DIR alone when lock_dir_own() is set (EINVAL when that is not
// an absolute path), else in /run/lock, else $XDG_RUNTIME_DIR, else $TMPDIR
// or /tmp (the first where it can be made or found), named by a hash of
// the key; it is made without following a link, and only a plain file
// with one name is taken; it holds the pid of the run that holds it.
// Returns 0 when the lock is held (until the process ends, or
// lock_release); EWOULDBLOCK when another process holds it, with *holder
// its pid (0 when it cannot be read); another error number when no lock
// file could be had, with *holder 0.
int lock_take(const std::string& key, int* holder);

// Removes the lock file while the lock is still held, so that none is left
// behind by a run that ends. Safe on any thread; does nothing when no lock
// is held. proc_exit calls it.
void lock_release();

}  // namespace pako::platform
