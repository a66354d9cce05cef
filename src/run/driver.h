// The program driver: start-up, the main loop, fatal errors, exit statuses.
#pragma once

namespace pako::run {

// Exit statuses besides 0 (normal end).
constexpr int EXIT_USAGE = 1;
constexpr int EXIT_FATAL = 2;
constexpr int EXIT_NO_SOURCE = 22;

// The whole program; does not return.
[[noreturn]] void pako_main(int argc, char** argv);

// Prints the message as a console line, writes it to the log character for
// character (no line end added) when one is open, and ends the process with
// status 2. Safe on either thread.
[[noreturn]] void fatal(const char* message);

// Prints the usage text and ends the process with status 1.
[[noreturn]] void usage();

// One key from the keyboard, echoed, upper-cased (a to z only). At the end of
// keyboard input the run ends through fatal: a prompt nobody can answer
// would otherwise wait or retry for ever.
int read_key();

}  // namespace pako::run
