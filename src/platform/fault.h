// Fault injection for tests: makes entries of the system-call table fail.
// A spec is a comma-separated list of rules NAME[@N][+][=ERRNO]:
//   read@3=EIO   the third read fails with EIO
//   read@3+=EIO  the third and every later read fails
//   fsync=EIO    every fsync fails
// NAME is a table entry (read, write, fsync, fopen, malloc, pthread_create,
// pthread_mutex_init, pthread_cond_init, openat, ...); ERRNO a name such as
// EIO, ENOSPC, ENOMEM, EACCES, EAGAIN or a number (default EIO). Counting
// starts when the rules are installed.
#pragma once

namespace pako::platform {

// Installs the rules. Returns false (and installs nothing) on a bad spec.
bool fault_install(const char* spec);
// Puts every entry back.
void fault_clear();

}  // namespace pako::platform
