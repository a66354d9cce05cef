#include "base/settings.h"

#include <stdarg.h>

#include "platform/files.h"

namespace pako::base {

settings_record settings;

void close_log() {
  if (settings.log_file) fclose(settings.log_file);
  settings.log_file = nullptr;
}

bool open_log() {
  // An earlier log has received nothing yet; it stays empty.
  close_log();
  settings.log_file = platform::log_open(settings.log_name);
  return settings.log_file != nullptr;
}

void log_printf(const char* format, ...) {
  if (!settings.log_file) return;
  va_list args;
  va_start(args, format);
  vfprintf(settings.log_file, format, args);
  va_end(args);
}

}  // namespace pako::base
