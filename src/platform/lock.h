// Locks no other user can plant, pre-empt or hold by leaving a file about:
// a name in the system's namespace of abstract socket names, which exists
// only while the process that took it lives; and flock on a directory the
// process holds open. A lock another process holds is told by that
// process's pid as the system knows it, never by what a file says.
#pragma once

#include <string>
#include <vector>

namespace pako::platform {

// Takes the name `name` for as long as the process lives (or until *fd is
// closed): 0 with *fd, to be kept open. EWOULDBLOCK when another process
// holds it, with *holder its pid (0 when the system cannot tell); ENOSYS
// where the system has no such names; another error number when the name
// cannot be had.
int name_lock_take(const std::string& name, int* fd, int* holder);

// Whether a process holds the name `name` (name_lock_take): 0 when none
// does; EWOULDBLOCK when one does, with *holder its pid (0 when the system
// cannot tell); or the error number of the asking.
int name_lock_holder(const std::string& name, int* holder);
// The names taken (name_lock_take) that begin with `prefix`, by any
// process, this one's too.
std::vector<std::string> name_locks_taken(const std::string& prefix);

// Locks the directory (or file) open at fd without waiting, exclusive or
// shared: 0; EWOULDBLOCK when another open file holds a lock in the way,
// with *holder the pid of a process holding a lock on it (0 when the
// system does not say); or an error number. The lock goes with fd's last
// descriptor.
int dir_lock(int fd, bool shared, int* holder);

}  // namespace pako::platform
