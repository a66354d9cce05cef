// The program driver: start-up, the main loop and the usage text.
#pragma once

namespace pako::run {

// The whole program; does not return.
[[noreturn]] void pako_main(int argc, char** argv);

// The banner line that starts every run.
void banner_print();
// The usage text (without the banner), and its one line that says how
// PAKO is called.
void usage_print();
void usage_line_print();
// Prints the usage text and ends the process with status 1.
[[noreturn]] void usage();

// "--help", "-h", "-?" or "/?" as the only argument (as typed, before any
// pattern is expanded): prints the help (banner, usage, the drive
// variables, where the manual is) and ends the process with status 0;
// "--version" or "-V": prints "pako VERSION" and ends likewise. Otherwise
// returns.
void answer_help_or_version(int argc, char** argv);

}  // namespace pako::run
