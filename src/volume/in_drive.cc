#include "volume/in_drive.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "volume/drive.h"
#include "volume/lock.h"
#include "volume/space.h"

namespace pako::volume {

bool measure_and_take(drive& target, uint64_t in_use_limit, volume_space* space) {
  volume_problem problem;
  int rc = target.measure(in_use_limit, space, &problem);
  if (rc == EWOULDBLOCK) {  // another run's volume
    say_volume_held(target);
    return false;
  }
  if (rc && problem.error == 0) return false;  // no readable volume in the drive
  if (rc) {
    // Not an empty drive: waiting for a diskette would wait for ever.
    std::string where = problem.path.empty() ? target.place() : problem.path;
    base::fatal("Cannot read the diskette in drive %c: at %s: %s", target.letter(),
                base::shown_name(where.c_str()).c_str(), strerror(problem.error));
  }
  return true;  // measured: its root is held, and with it its lock
}

void say_volume_spent(char letter, int error) {
  const char* why =
      error == EROFS ? "cannot be written (read-only)" : "has no room for another file name";
  platform::con_printf("The diskette in drive %c: %s.\n", letter, why);
  base::log_printf("The diskette in drive %c: %s.\n", letter, why);
}

}  // namespace pako::volume
