// A program on a pseudo-terminal, as a person at a terminal runs it: its
// standard input, output and error are the terminal, which is also its
// controlling terminal (so the keys it reads one at a time, the signals a
// closed window sends and the modes it sets are the real ones).
#pragma once

#include <termios.h>

#include "support/session.h"

namespace pako::test {

// Starts a program as session_start does (arguments, environment, working
// directory of `options`), but on a fresh pseudo-terminal. Afterwards
// session_expect, session_send and session_finish work as usual: what the
// test sends is typed at the terminal. s->out_fd is the terminal's master.
// *initial, when given, receives the terminal's settings before the program
// starts. Returns false when no terminal can be had.
bool pty_start(session* s, const run_options& options,
               termios* initial = nullptr);

// The terminal's settings as the program now has them.
termios pty_mode(const session& s);

// Waits until the program has the terminal in single-key mode (a key read
// has begun). False after `seconds`.
bool pty_wait_raw(const session& s, double seconds = 60);

}  // namespace pako::test
