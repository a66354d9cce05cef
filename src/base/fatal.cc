#include "base/fatal.h"

#include "base/settings.h"
#include "platform/console.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace pako::base {

void fatal(const char* message) {
  // Copies given up this way (the one in flight, those waiting for their
  // volume's commit) must not stay behind.
  platform::signals_drop_temporaries();
  platform::con_line(message);
  log_text(message);
  log_finish();  // flushed to the medium; says so when lines were lost
  platform::proc_exit(EXIT_FATAL);
}

int read_key() {
  int key = platform::key_read();
  if (key < 0) fatal("End of keyboard input: no key to answer the prompt");
  return key >= 'a' && key <= 'z' ? key - 'a' + 'A' : key;
}

}  // namespace pako::base
