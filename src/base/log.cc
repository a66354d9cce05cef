#include "base/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "base/shown.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/log.h"

namespace pako::base {
namespace {

// The open log. Process-wide: fatal, on either thread, writes to it. The
// main thread opens it at start-up; both threads write lines to it (the
// writer thread only through fatal).
struct log_record {
  int fd = -1;  // -1: nothing is logged
  char name[LOG_NAME_MAX + 1] = {};  // for the messages about it
  // Set by whichever thread first fails to write the log (the report is
  // printed once); read by the thread that ends the run.
  std::atomic<bool> failed{false};
};
log_record the_log;

// Records a failed write of the log; the first one is reported. On a line
// of its own: most often a file's progress line is under way, and its name
// must stay readable, since the log may not hold it.
void log_failure(int error) {
  if (the_log.failed.exchange(true)) return;
  platform::con_printf("\nLog file %s: %s\n", shown_name(the_log.name).c_str(), strerror(error));
}

void log_write(const char* text, size_t n) {
  if (the_log.fd < 0 || n == 0) return;
  if (int rc = platform::log_write(the_log.fd, text, n)) log_failure(rc);
}

}  // namespace

void log_use(int h, const char* name) {
  the_log.fd = h;
  snprintf(the_log.name, sizeof the_log.name, "%s", name);
}

void log_close() {
  if (the_log.fd >= 0) platform::file_close(the_log.fd);
  the_log.fd = -1;
  the_log.failed.store(false);
}

int log_handle() { return the_log.fd; }

const char* log_name() { return the_log.name; }

void log_printf(const char* format, ...) {
  if (the_log.fd < 0) return;
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof line) {
    log_write(line, static_cast<size_t>(n));
    return;
  }
  // A long name: format again into room enough, still one write.
  std::string longer(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(longer.data(), longer.size(), format, args);
  va_end(args);
  log_write(longer.data(), static_cast<size_t>(n));
}

void log_text(const char* text) { log_write(text, strlen(text)); }

void log_sync() {
  if (the_log.fd < 0) return;
  if (int rc = platform::log_sync(the_log.fd)) log_failure(rc);
}

bool log_is(uint64_t dev, uint64_t ino) {
  platform::file_id id;
  return the_log.fd >= 0 && platform::handle_id(the_log.fd, &id) == 0 && id.dev == dev &&
         id.ino == ino;
}

bool log_finish() {
  log_sync();
  if (!the_log.failed.load()) return true;
  platform::con_printf("Log file %s is incomplete.\n", shown_name(the_log.name).c_str());
  return false;
}

}  // namespace pako::base
