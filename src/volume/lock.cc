#include "volume/lock.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "base/fatal.h"
#include "platform/console.h"
#include "platform/lock.h"
#include "platform/sys.h"
#include "volume/drive.h"
#include "volume/drives.h"
#include "volume/temp_record.h"
#include "volume/volume_kind.h"

namespace pako::volume {

namespace {

std::string resolved_dir_key(const std::string& dir) {
  char resolved[PATH_MAX];
  if (platform::sys.realpath(dir.c_str(), resolved)) return std::string("dir:") + resolved;
  return "dir:" + dir;
}

uint64_t fnv1a(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The drive's lock, held until the process ends. Process-wide only in
// that its descriptor must stay open for the whole run.
int drive_lock_fd = -1;

[[noreturn]] void in_use(char letter, int holder) {
  if (holder > 0) base::fatal("Drive %c: is in use by another PAKO run (pid %d)", letter, holder);
  base::fatal("Drive %c: is in use by another PAKO run", letter);
}

}  // namespace

std::string drive_lock_key(const volume_kind& kind) {
  // /dev/sdb1 and its /dev/disk/by-* links are one drive.
  if (kind.kind() == drive_kind::DEVICE) return "block:" + std::to_string(kind.device());
  return resolved_dir_key(kind.place());
}

void lock_drive(const drives& d, char letter) {
  drive* v = d.find(letter);
  if (!v) return;  // require_drive tells what is wrong
  temp_record_begin();
  char name[32];
  snprintf(name, sizeof name, "drive-%016llx",
           static_cast<unsigned long long>(fnv1a(drive_lock_key(v->kind()))));
  int holder = 0;
  int rc = drive_lock_fd >= 0 ? 0 : platform::name_lock_take(name, &drive_lock_fd, &holder);
  if (rc == EWOULDBLOCK) in_use(letter, holder);
  // A system without such names: the volume's own lock is all there is.
  if (rc != 0 && rc != ENOSYS)
    base::fatal("Drive %c: cannot be locked against a second run: %s", letter, strerror(rc));
  // And the volume in it, however another run names it.
  int fd;
  if (v->root(&fd) == EWOULDBLOCK) in_use(letter, v->lock_holder());
}

void say_volume_held(const drive& target) {
  const char letter = target.letter();
  if (target.lock_holder() > 0)
    platform::con_printf("The diskette in drive %c: is in use by another PAKO run (pid %d).\n",
                         letter, target.lock_holder());
  else
    platform::con_printf("The diskette in drive %c: is in use by another PAKO run.\n", letter);
}

bool volume_take(drive& target) {
  int fd;
  if (target.root(&fd) != EWOULDBLOCK) return true;  // held, or nothing there
  say_volume_held(target);
  return false;
}

}  // namespace pako::volume
