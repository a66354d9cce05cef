// The log of a run: a plain file named by /L (or L in PAKOCMD), opened by
// the option readers (run/options.h), written a line at a time by every
// step and by fatal. Process-wide: fatal, on either thread, writes its text
// there and flushes it before the process ends.
//
// Every line reaches the file as it is written, in one write: a run that is
// killed leaves every line so far. A write that fails is reported on the
// console once ("Log file NAME: reason") and the run goes on: the copies
// matter more than the log. Safe on either thread.
#pragma once

#include <stdint.h>

namespace pako::base {

constexpr int LOG_NAME_MAX = 255;  // characters of a log name

// Makes the handle h (a file opened as the log: platform::log_open_at) the
// log, under `name` (for messages). Main thread, at start-up.
void log_use(int h, const char* name);
// Closes the log, if one is open; nothing is logged from then on. An
// earlier log replaced this way has received nothing and stays empty.
void log_close();
// The log's handle, -1 for none, and its name.
int log_handle();
const char* log_name();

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
