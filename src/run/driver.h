// The program driver: start-up, the main loop and the usage text.
#pragma once

namespace pako::run {

// The whole program; does not return.
[[noreturn]] void pako_main(int argc, char** argv);

// Prints the usage text and ends the process with status 1.
[[noreturn]] void usage();

}  // namespace pako::run
