// The program driver: start-up, the main loop and the usage text.
#pragma once

namespace pako::run {

// The whole program; does not return.
[[noreturn]] void pako_main(int argc, char** argv);

// The banner line that starts every run.
void banner_print();
// The usage text (without the banner).
void usage_print();
// Prints the usage text and ends the process with status 1.
[[noreturn]] void usage();

// "--help" or "--version" as the only argument: prints the help (banner,
// usage, the drive variables, where the manual is) or "pako VERSION" and
// ends the process with status 0. Any other argument: returns.
void answer_help_or_version(const char* arg);

}  // namespace pako::run
