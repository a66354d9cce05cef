// The option settings of a run, from PAKOCMD and the command line.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace pako::run {

constexpr int LOG_NAME_MAX = 255;      // characters of a log name
constexpr int ENV_VALUE_MAX = 255;     // characters of PAKOCMD

struct settings_record {
  bool opt_prompt = false;  // /P: prompt at each diskette change
  bool opt_move = false;    // /M: delete each source after its copy
  bool opt_wipe = false;    // /W: erase each target diskette first
  bool opt_harder = false;  // /H: plan the arrangement first
  int32_t harder_seconds = 15;
  char log_name[LOG_NAME_MAX + 1] = {};
  FILE* log_file = nullptr;  // none: nothing is logged
};

extern settings_record settings;

// Applies the switches in PAKOCMD. May warn on the console, open the log, and
// end the run through fatal.
void parse_env_options();

// Opens settings.log_name as the log ("w+"); the new stream replaces any
// earlier one. Returns false, with no log left open, when that fails.
bool open_log();
// Closes the log, if one is open; nothing is logged from then on.
void close_log();

// Applies a seconds value (the text after H, or the argument after /H) to
// harder_seconds; a value that is no number leaves it as it is.
void apply_seconds(const char* text);

// Writes a formatted line to the log when one is open.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pako::run
