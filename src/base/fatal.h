// How a run ends: the exit statuses, the fatal error, and the one key read
// that every prompt goes through. Shared by all subsystems.
#pragma once

namespace pako::base {

// Exit statuses besides 0 (normal end).
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_FATAL = 2;
// The run ended, but some files were not copied (base/account.h).
constexpr int EXIT_NOT_ALL_COPIED = 3;
constexpr int EXIT_NO_SOURCE = 22;

// Formats the message, prints it as a console line, writes it to the log
// character for character (no line end added) when one is open, then the
// run's account so far (account.h: once the files are loaded, on a line of
// its own), and ends the process with status 2. Safe on either thread.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One key from the keyboard, echoed, upper-cased (a to z only). At the end of
// keyboard input the run ends through fatal: a prompt nobody can answer
// would otherwise wait or retry for ever.
int read_key();

}  // namespace pako::base
