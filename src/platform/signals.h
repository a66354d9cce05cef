// What a terminating signal must undo before the process ends. SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM
// and SIGPROF run the registered clean-ups and then end the process through
// the signal's default action (re-raised), so the exit status and core dump
// are what they would be without a handler. SIGXFSZ is ignored: a write past
// a file-size limit fails with EFBIG, a write error like any other. A signal
// that was ignored when the run started stays ignored.
//
// Two clean-ups exist: the console's (what it holds is written, the
// terminal put back while a key read has it raw: console.h) and the copies'
// temporary files (unlinked while they exist: the one being written and
// those waiting for their volume's commit). Then the run's last words are
// said (signals_on_end): the account so far. Everything the handler does
// is async-signal-safe: write, tcsetattr, unlinkat, sigaction, raise.
#pragma once

#include <signal.h>
#include <stddef.h>

namespace pako::platform {

// Installs the handler for those signals and ignores SIGXFSZ. Idempotent.
// Returns 0 or -1.
int signals_init();

// Adds to `set` the signals this process ignores of its own accord (not
// inherited so), for a program it starts to get their default action.
void signals_add_own_ignored(sigset_t* set);

// How many temporaries the handler can know at once: the copies waiting
// for their volume's commit (volume/drive.h keeps fewer) and the one in flight.
constexpr int MAX_TEMPORARIES = 1024;

// From now on the handler unlinks `name` (at most 63 bytes) in the
// directory `dirfd`, which must stay open until the slot is cleared.
// Returns the slot, or -1 when the table is full or the name too long.
// Main thread.
int signals_add_temporary(int dirfd, const char* name);
// Forgets a slot (the temporary was renamed or removed). -1 does nothing.
void signals_clear_temporary(int slot);

// From now on the handler unlinks `name` in `dirfd` too, after the
// temporaries and only once every one of them is gone: the mark that
// proves them the run's own (volume/temp_record.h). One at a time; a new
// one replaces the last. Main thread.
void signals_set_mark(int dirfd, const char* name);
void signals_clear_mark();

// Unlinks every known temporary now, and then the mark, as the handler
// would, and forgets them: for an end of the run that is no signal
// (fatal). Safe on either thread.
void signals_drop_temporaries();

// From now on the handler calls last_words(sig) after the clean-ups, on
// whichever thread took the signal; it must be async-signal-safe.
void signals_on_end(void (*last_words)(int sig));

// "SIGINT" for SIGINT, and so on for the signals above; "a signal" for
// any other. Async-signal-safe.
const char* signal_name(int sig);

// Writes all n bytes to fd over short writes and interruptions, straight
// to the system (no fault rules, no lock): for a signal handler. Returns
// 0 or an error number.
int signal_write(int fd, const char* text, size_t n);

}  // namespace pako::platform
