// The option settings of a run and the log they name. Written on the main
// thread during start-up (run/options.cc, run/arguments.cc); read-only from
// the start of the writer thread on, except as noted.
#pragma once

#include <stdint.h>

namespace pako::base {

constexpr int LOG_NAME_MAX = 255;      // characters of a log name
constexpr int ENV_VALUE_MAX = 255;     // characters of PAKOCMD

struct settings_record {
  // The flags: main thread writes at start-up, main thread reads.
  bool opt_prompt = false;  // /P: prompt at each diskette change
  bool opt_move = false;    // /M: delete each source after its copy
  bool opt_wipe = false;    // /W: erase each target diskette first
  bool opt_harder = false;  // /H: plan the arrangement first
  bool opt_list = false;    // /N: list the arrangement, copy nothing
  bool opt_verify = false;  // /V: read every copy back before it counts
  // Main thread writes at start-up (and the planner replaces a value below
  // 1); the planner reads it, on the main thread.
  int32_t harder_seconds = 15;
  // Main thread writes at start-up; read there, and by whichever thread
  // reports a failed write of the log.
  char log_name[LOG_NAME_MAX + 1] = {};
  // The log's handle, -1 for none (nothing is logged). Main thread opens
  // it at start-up; both threads write lines to it (the writer thread only
  // through fatal).
  int log_fd = -1;
};

// Process-wide: the options are read where they act, all over the run, and
// fatal (on either thread) needs the log; written only at start-up.
extern settings_record settings;

// Opens settings.log_name as the log (platform/log.h: a plain file,
// created or emptied, or /dev/null); the new log replaces any earlier one,
// which has received nothing. Returns false, with no log left open, when
// that fails.
bool open_log();
// Closes the log, if one is open; nothing is logged from then on.
void close_log();

// Every line reaches the file as it is written, in one write: a run that is
// killed leaves every line so far. A write that fails is reported on the
// console once ("Log file NAME: reason") and the run goes on: the copies
// matter more than the log. Safe on either thread.
//
// Writes a formatted line to the log when one is open.
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the text as it stands (never a format) when a log is open.
void log_text(const char* text);
// Flushes the log to the medium (at each diskette change and at the end);
// a failure counts as a failed write.
void log_sync();
// Whether a file (its device and inode) is the open log.
bool log_is(uint64_t dev, uint64_t ino);
// At the end of a run: flushes the log and, when any line of it was lost,
// prints "Log file NAME is incomplete." as the run's last line. Returns
// false then, and the run must not end with status 0.
bool log_finish();

}  // namespace pako::base
