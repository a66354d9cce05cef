#include "volume/in_drive.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "platform/sys.h"
#include "volume/drive.h"
#include "volume/lock.h"
#include "volume/medium.h"
#include "volume/mount_table.h"
#include "volume/space.h"
#include "volume/volume_kind.h"

namespace pako::volume {

using platform::sys;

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

namespace {

// What names a mounted volume: its device and what is on it.
std::string mounted_medium(const volume_space& space) {
  std::string mounts, source, type;
  if (read_mountinfo(&mounts) != 0 || !mount_source_of_device(mounts, space.id.dev, &source, &type))
    return "a mount the mount table does not list, " + std::to_string(space.total) + " bytes";
  struct stat st;
  const bool device = sys.fstatat(AT_FDCWD, source.c_str(), &st, 0) == 0 && S_ISBLK(st.st_mode);
  if (!device)  // tmpfs, a network or FUSE file system of its own
    return base::shown_name(type.c_str()) + " (no device), " + std::to_string(space.total) +
           " bytes";
  medium_facts m;
  int rc = medium_probe(source, &m);
  std::string line = base::shown_name(source.c_str()) + ", " +
                     base::shown_name((m.type.empty() ? type : m.type).c_str());
  line += m.label.empty() ? ", no label" : ", label \"" + base::shown_name(m.label.c_str()) + "\"";
  line += m.uuid.empty() ? ", no UUID" : ", UUID " + base::shown_name(m.uuid.c_str());
  line += ", " + std::to_string(m.size ? m.size : space.total) + " bytes";
  if (rc && rc != ENODATA)
    line += std::string(" (") + base::shown_name(source.c_str()) + " cannot be read: " +
            strerror(rc) + ")";
  return line;
}

}  // namespace

void log_medium(drive& target) {
  if (base::log_handle() < 0) return;
  volume_space space;
  volume_problem problem;
  if (target.measure(BLANK_SLACK, &space, &problem) != 0) return;
  std::string what = target.kind().kind() == drive_kind::FOLDER
                         ? "the folder " + base::shown_name(target.place().c_str()) + ", " +
                               std::to_string(space.total) + " bytes"
                         : mounted_medium(space);
  base::log_printf("Diskette in drive %c: %s\n", target.letter(), what.c_str());
}

void say_volume_spent(char letter, int error) {
  const char* why =
      error == EROFS ? "cannot be written (read-only)" : "has no room for another file name";
  platform::con_printf("The diskette in drive %c: %s.\n", letter, why);
  base::log_printf("The diskette in drive %c: %s.\n", letter, why);
}

}  // namespace pako::volume
