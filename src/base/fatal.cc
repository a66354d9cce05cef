#include "base/fatal.h"

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "base/account.h"
#include "base/log.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace pako::base {

void fatal(const char* format, ...) {
  // Copies given up this way (the one in flight, those waiting for their
  // volume's commit) must not stay behind.
  platform::signals_drop_temporaries();
  platform::con_take();
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(message.data(), message.size() + 1, format, again);
  va_end(again);
  platform::con_line(message.c_str());
  log_text(message.c_str());
  report_account_after_fatal(message.empty() || message.back() == '\n');
  log_finish();  // flushed to the medium; says so when lines were lost
  platform::proc_exit(EXIT_FATAL);
}

int read_key() {
  int key = platform::key_read();
  if (key < 0) fatal("End of keyboard input: no key to answer the prompt");
  return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
}

}  // namespace pako::base
