#include "platform/error.h"

#include <errno.h>

namespace pako::platform {
namespace {
// Each thread its own: written and read by the thread whose call failed.
thread_local int g_last_error = 0;
}

int error_from_errno() {
  int e = errno;
  return e != 0 ? e : EIO;  // A call that failed without saying why.
}

int last_error() { return g_last_error; }
void set_last_error(int code) { g_last_error = code; }

}  // namespace pako::platform
