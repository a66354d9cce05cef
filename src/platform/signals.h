// What a terminating signal must undo before the process ends. SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM
// and SIGPROF run the registered clean-ups and then end the process through
// the signal's default action (re-raised), so the exit status and core dump
// are what they would be without a handler. SIGXFSZ is ignored: a write past
// a file-size limit fails with EFBIG, a write error like any other. A signal
// that was ignored when the run started stays ignored.
//
// Two clean-ups exist: the terminal (put back while a key read has it raw)
// and the copy's temporary file (unlinked while it exists). Everything the
// handler does is async-signal-safe: tcsetattr, unlinkat, sigaction, raise.
#pragma once

#include <signal.h>
#include <termios.h>

namespace pako::platform {

// Installs the handler for those signals and ignores SIGXFSZ. Idempotent.
// Returns 0 or -1.
int signals_init();

// Adds to `set` the signals this process ignores of its own accord (not
// inherited so), for a program it starts to get their default action.
void signals_add_own_ignored(sigset_t* set);

// While set, the handler puts these terminal settings back on fd 0.
// nullptr clears it. Called by the thread that switched the terminal.
void signals_set_terminal(const termios* saved);

// Puts the terminal settings back now, as the handler would, and clears
// them; does nothing when none are set. Safe on either thread.
void signals_restore_terminal();

// While set, the handler unlinks `name` in the directory `dirfd`. The name
// is copied (at most 255 bytes); dirfd must stay open until cleared.
// nullptr clears it.
void signals_set_temporary(int dirfd, const char* name);

// Unlinks the temporary now, as the handler would, and clears it: for an
// end of the run that is no signal (fatal). Safe on either thread.
void signals_drop_temporary();

}  // namespace pako::platform
