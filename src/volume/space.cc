#include "volume/space.h"

#include <errno.h>

namespace pako::volume {

bool volume_absent(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENOMEDIUM || error == ELOOP;
}

}  // namespace pako::volume
