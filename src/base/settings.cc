#include "base/settings.h"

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

settings_record settings;

namespace {

// Set by whichever thread first fails to write the log (the report is
// printed once); read by the thread that ends the run.
std::atomic<bool> log_failed{false};

// Records a failed write of the log; the first one is reported. On a line
// of its own: most often a file's progress line is under way, and its name
// must stay readable, since the log may not hold it.
void log_failure(int error) {
  if (log_failed.exchange(true)) return;
  platform::con_printf("\nLog file %s: %s\n", shown_name(settings.log_name).c_str(),
                       strerror(error));
}

void log_write(const char* text, size_t n) {
  if (settings.log_fd < 0 || n == 0) return;
  if (int rc = platform::log_write(settings.log_fd, text, n)) log_failure(rc);
}

}  // namespace

void close_log() {
  if (settings.log_fd >= 0) platform::file_close(settings.log_fd);
  settings.log_fd = -1;
  log_failed.store(false);
}

bool open_log() {
  // An earlier log has received nothing yet; it stays empty.
  close_log();
  return platform::log_open(settings.log_name, &settings.log_fd) == 0;
}

void log_printf(const char* format, ...) {
  if (settings.log_fd < 0) return;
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
  if (settings.log_fd < 0) return;
  if (int rc = platform::log_sync(settings.log_fd)) log_failure(rc);
}

bool log_is(uint64_t dev, uint64_t ino) {
  platform::file_id id;
  return settings.log_fd >= 0 && platform::handle_id(settings.log_fd, &id) == 0 &&
         id.dev == dev && id.ino == ino;
}

bool log_finish() {
  log_sync();
  if (!log_failed.load()) return true;
  platform::con_printf("Log file %s is incomplete.\n",
                       shown_name(settings.log_name).c_str());
  return false;
}

}  // namespace pako::base
