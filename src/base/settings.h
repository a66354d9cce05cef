// The option settings of a run and the log they name. Written on the main
// thread during start-up (run/options.cc, run/arguments.cc); read-only from
// the start of the writer thread on, except as noted.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace pako::base {

constexpr int LOG_NAME_MAX = 255;      // characters of a log name
constexpr int ENV_VALUE_MAX = 255;     // characters of PAKOCMD

struct settings_record {
  // The flags: main thread writes at start-up, main thread reads.
  bool opt_prompt = false;  // /P: prompt at each diskette change
  bool opt_move = false;    // /M: delete each source after its copy
  bool opt_wipe = false;    // /W: erase each target diskette first
  bool opt_harder = false;  // /H: plan the arrangement first
  // Main thread writes at start-up (and the planner replaces a value below
  // 1); the planner reads it, on the main thread.
  int32_t harder_seconds = 15;
  // Main thread writes and reads, at start-up only.
  char log_name[LOG_NAME_MAX + 1] = {};
  // Main thread opens it at start-up; both threads write lines to it (the
  // writer thread only through fatal). None: nothing is logged.
  FILE* log_file = nullptr;
};

extern settings_record settings;

// Opens settings.log_name as the log ("w+"); the new stream replaces any
// earlier one. Returns false, with no log left open, when that fails.
bool open_log();
// Closes the log, if one is open; nothing is logged from then on.
void close_log();

// Writes a formatted line to the log when one is open.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pako::base
