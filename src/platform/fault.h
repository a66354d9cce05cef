// Fault injection for tests: makes entries of the system-call table fail.
// The rules are a comma-separated list, each
// NAME[:PATH][@N][+][=ERRNO][^NAME[:PATH][@N]]:
//   read@3=EIO         the third read fails with EIO
//   read@3+=EIO        the third and every later read fails
//   fsync=EIO          every fsync fails
//   openat:SUB@2=EIO   the second openat of a path that is SUB or ends in
//                      /SUB fails; openats of other paths do not count
//   openat:.pako-*@2=STOP
//                      the second openat of a path whose last part begins
//                      with ".pako-" stops the process
//   openat:vol@1^unlinkat:F
//                      the first openat of vol after the first unlinkat of F
//                      fails; calls before that trigger do not count
//   read@2^openat:F@2  the second read after the second openat of F
// NAME is a table entry (read, write, fsync, fopen, malloc, pthread_create,
// pthread_mutex_init, pthread_cond_init, openat, ...); PATH (up to 63
// characters, none of "@+=^,") is matched against the call's first path
// argument, and a call with none never matches; ERRNO a name such as EIO,
// ENOSPC, ENOMEM, EACCES, EAGAIN or a number (default EIO), or instead of
// an error STOP (the process stops itself with SIGSTOP at the call, which
// goes ahead once the process is continued: a test acts in between) or
// SHORT (the call does nothing and returns 0: for read, an end of file
// where the file goes on, as a lying file system has it). Each rule counts
// its own calls, from the moment the rules are installed (or its trigger
// is seen).
#pragma once

namespace pako::platform {

// Installs the rules. Returns false, leaving the rules installed before in
// place, when any of them is bad.
bool fault_install(const char* rules);
// Puts every entry back.
void fault_clear();

}  // namespace pako::platform
