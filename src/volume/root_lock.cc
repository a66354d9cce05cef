#include "volume/root_lock.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <string>

#include "platform/lock.h"
#include "platform/sys.h"

namespace pako::volume {

using platform::sys;

namespace {

// The root of the file system with device number dev, open: -1 when no
// mount of its own root is to be found, or what is there now is another.
int file_system_root(uint64_t dev) {
  std::string mounts, point;
  uint64_t mount_id = 0;
  if (read_mountinfo(&mounts) != 0 || !mount_of_device(mounts, dev, &point, &mount_id)) return -1;
  int fd;
  if (open_nofollow(point, &fd) != 0) return -1;
  struct stat st;
  if (sys.fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != dev) {
    sys.close(fd);
    return -1;
  }
  return fd;
}

bool same_inode(int a, int b) {
  struct stat x, y;
  return sys.fstat(a, &x) == 0 && sys.fstat(b, &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

// The names: a whole file system by its device and its root's birth (a
// device number is another file system's once this one is gone), a
// directory by its device and inode too.
std::string fs_name(const volume_id& root) {
  return "fs/" + std::to_string(root.dev) + "/" + std::to_string(root.born);
}
std::string dir_prefix(uint64_t dev) { return "dir/" + std::to_string(dev) + "/"; }
std::string dir_name(const volume_id& dir) {
  return dir_prefix(dir.dev) + std::to_string(dir.ino) + "/" + std::to_string(dir.born);
}

// Holds the name `name`: the whole file system's when `whole`; else a
// directory's of the file system whose root is `fs` (its identity; dev 0
// when not known). 0, or EWOULDBLOCK with *holder, nothing held then.
int hold_take(const std::string& name, uint64_t dev, bool whole, const volume_id& fs,
              volume_hold* hold, int* holder) {
  if (hold->fd >= 0 && hold->name == name) return 0;
  volume_hold_release(hold);
  int fd;
  int rc = platform::name_lock_take(name, &fd, holder);
  if (rc == ENOSYS) return 0;  // no such names here: the locks are all there is
  if (rc) return rc;
  // Taken first, looked for after: of two runs that meet, the later sees
  // the earlier.
  if (!whole) {
    if (fs.dev) rc = platform::name_lock_holder(fs_name(fs), holder);
  } else {
    for (const std::string& n : platform::name_locks_taken(dir_prefix(dev)))
      if ((rc = platform::name_lock_holder(n, holder)) != 0) break;
  }
  if (rc) {
    sys.close(fd);
    return rc;
  }
  hold->fd = fd;
  hold->name = name;
  return 0;
}

}  // namespace

void volume_hold_release(volume_hold* hold) {
  if (hold->fd >= 0) sys.close(hold->fd);
  *hold = volume_hold{};
}

int root_lock(int root_fd, const volume_id& id, bool folder, volume_hold* hold, int* fs_fd,
              int* holder) {
  *fs_fd = -1;
  *holder = 0;
  int fs = file_system_root(id.dev);
  // The whole file system, or a directory of it.
  const bool whole = !folder && (fs < 0 || same_inode(fs, root_fd));
  volume_id fs_id;
  bool mount_root;
  if (fs >= 0 && mount_facts(fs, &fs_id, &mount_root) != 0) fs_id = volume_id{};
  int rc = hold_take(whole ? fs_name(id) : dir_name(id), id.dev, whole, fs_id, hold, holder);
  if (rc == 0) rc = platform::dir_lock(root_fd, false, holder);
  if (rc == 0 && fs >= 0 && !same_inode(fs, root_fd)) {
    rc = platform::dir_lock(fs, true, holder);
    if (rc) sys.flock(root_fd, LOCK_UN);
  }
  if (rc) {
    if (fs >= 0) sys.close(fs);
    volume_hold_release(hold);
    return rc;
  }
  if (fs >= 0 && same_inode(fs, root_fd)) {
    sys.close(fs);  // the volume is its file system's root: locked already
    fs = -1;
  }
  *fs_fd = fs;
  return 0;
}

}  // namespace pako::volume
