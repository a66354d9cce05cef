#include "platform/error.h"

#include <errno.h>

namespace pako::platform {

int error_from_errno() {
  int e = errno;
  return e != 0 ? e : EIO;  // A call that failed without saying why.
}

}  // namespace pako::platform
