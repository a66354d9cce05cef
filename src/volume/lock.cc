#include "volume/lock.h"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include "base/fatal.h"
#include "base/shown.h"
#include "platform/console.h"
#include "platform/sys.h"
#include "volume/drive.h"
#include "volume/drives.h"
#include "volume/lock_file.h"
#include "volume/volume_kind.h"

namespace pako::volume {

namespace {

std::string resolved_dir_key(const std::string& dir) {
  char resolved[PATH_MAX];
  if (platform::sys.realpath(dir.c_str(), resolved)) return std::string("dir:") + resolved;
  return "dir:" + dir;
}

// No lock file could be had: says why, naming the variable when it chose
// the place.
[[noreturn]] void cannot_lock(char letter, int error) {
  const char* own = lock_dir_own();
  if (!own)
    base::fatal("Drive %c: cannot be locked against a second run: %s", letter, strerror(error));
  std::string dir = base::shown_name(own);
  if (error == EINVAL)
    base::fatal("Drive %c: cannot be locked against a second run: "
                "PAKO_LOCK_DIR must be an absolute path, not %s",
                letter, dir.c_str());
  base::fatal("Drive %c: cannot be locked against a second run: PAKO_LOCK_DIR %s: %s", letter,
              dir.c_str(), strerror(error));
}

}  // namespace

std::string drive_lock_key(const volume_kind& kind) {
  // /dev/sdb1 and its /dev/disk/by-* links are one drive.
  if (kind.kind() == drive_kind::DEVICE) return "block:" + std::to_string(kind.device());
  return resolved_dir_key(kind.place());
}

std::string volume_lock_key(const volume_kind& kind, const volume_id& id, std::string* shared) {
  if (kind.kind() == drive_kind::FOLDER) {
    *shared = "fs:" + std::to_string(id.dev);
    return "folder:" + std::to_string(id.dev) + ":" + std::to_string(id.ino);
  }
  shared->clear();
  return "fs:" + std::to_string(id.dev);
}

void lock_drive(const drives& d, char letter) {
  drive* v = d.find(letter);
  if (!v) return;  // require_drive tells what is wrong
  int holder = 0;
  int rc = lock_take(drive_lock_key(v->kind()), &holder);
  // And the volume in it, however another run names it.
  if (rc == 0) {
    volume_id id;
    std::string shared;
    if (v->readable(&id) == 0)
      rc = lock_volume(volume_lock_key(v->kind(), id, &shared), shared, &holder);
  }
  if (rc == 0) return;
  if (rc != EWOULDBLOCK) cannot_lock(letter, rc);
  if (holder > 0)
    base::fatal("Drive %c: is in use by another PAKO run (pid %d)", letter, holder);
  base::fatal("Drive %c: is in use by another PAKO run", letter);
}

bool volume_take(drive& target, const volume_id* known) {
  volume_id id;
  if (known) id = *known;
  else if (target.readable(&id) != 0) return true;  // nothing there
  std::string shared;
  std::string key = volume_lock_key(target.kind(), id, &shared);
  int holder = 0;
  int rc = lock_volume(key, shared, &holder);
  if (rc == 0) return true;
  const char letter = target.letter();
  target.release();
  target.mark_seen(id);  // a change waits for it to go
  if (rc != EWOULDBLOCK)
    base::fatal("Drive %c: cannot be locked against a second run: %s", letter, strerror(rc));
  if (holder > 0)
    platform::con_printf("The diskette in drive %c: is in use by another PAKO run (pid %d).\n",
                         letter, holder);
  else
    platform::con_printf("The diskette in drive %c: is in use by another PAKO run.\n", letter);
  return false;
}

}  // namespace pako::volume
