// The process: environment, exit, the command processor.
#pragma once

#include <stdint.h>

namespace pako::platform {

// The value of an environment variable (exact, case-sensitive name), or
// nullptr when it is not defined.
const char* env_get(const char* name);

// Ends the process with a status: puts the terminal back, runs the
// registered clean-ups, flushes and closes every open stream (the log among
// them) and ends at once, without running static destructors under another
// thread's feet. Safe on any thread.
[[noreturn]] void proc_exit(int status);
// Registers a clean-up for proc_exit to run, the last registered first:
// what a run must not leave behind (its lock files, its record of
// temporaries). Main thread; at most a handful.
void proc_at_exit(void (*clean_up)());

// The largest file this process may write (RLIMIT_FSIZE, the soft limit),
// UINT64_MAX when unlimited or unknown. A write past it fails with EFBIG, as
// one past a file system's own limit does; only this one can be lifted.
uint64_t file_size_limit();
// Makes the process's table of descriptors hold at least n (as far as the
// limit allows), so that it need not grow later: growing it while a second
// thread runs waits for every other processor. A hint: nothing fails.
void descriptors_reserve(unsigned n);

// The command processor: the user's $SHELL, /bin/sh when unset.
const char* shell_command();
// The system's own name (uname -s, e.g. "Linux").
const char* shell_label();
// Runs shell_command() interactively and waits for it to end. Returns its exit
// status, or -1 when it cannot be started.
int run_shell();

}  // namespace pako::platform
