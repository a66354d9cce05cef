#include "volume/root_lock.h"

#include <errno.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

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

// The names, each with the device and the mount it was taken through (its
// number in the mount table, and its id that is never reused): a whole
// file system "fs/DEV/MOUNT/ID", a directory of one
// "dir/DEV/MOUNT/ID/INO/BORN". A device number is another file system's
// once this one is unmounted, and a mount's number another mount's: a name
// whose very mount is gone holds nothing any more, its run having let the
// volume go with its last mount.
std::string fs_prefix(uint64_t dev) { return "fs/" + std::to_string(dev) + "/"; }
std::string dir_prefix(uint64_t dev) { return "dir/" + std::to_string(dev) + "/"; }
std::string mount_part(uint64_t table_id, uint64_t unique) {
  return std::to_string(table_id) + "/" + std::to_string(unique);
}
std::string fs_name(const volume_id& root, uint64_t table_id) {
  return fs_prefix(root.dev) + mount_part(table_id, root.mount_id);
}
std::string dir_name(const volume_id& dir, uint64_t table_id) {
  return dir_prefix(dir.dev) + mount_part(table_id, dir.mount_id) + "/" +
         std::to_string(dir.ino) + "/" + std::to_string(dir.born);
}

// Whether the name (of one of the forms above) was taken through a mount
// that is still there. A name without a mount number (0: the system does
// not tell) always is.
bool mount_lives(const std::string& name, const std::string& mounts) {
  unsigned long long dev = 0, table_id = 0, unique = 0;
  size_t kind = name.find('/');
  if (kind == std::string::npos ||
      sscanf(name.c_str() + kind + 1, "%llu/%llu/%llu", &dev, &table_id, &unique) != 3 ||
      table_id == 0)
    return true;
  return mount_alive(mounts, dev, table_id, unique);
}

// Holds the name `name`: the whole file system's when `whole`, else a
// directory's. Another run that holds the same file system by another
// name, through a mount still there, is in the way: a whole file system's
// name of any mount of it, and, for a whole file system, a directory's of
// it. 0, or EWOULDBLOCK with *holder, nothing held then.
int hold_take(const std::string& name, uint64_t dev, bool whole, volume_hold* hold,
              int* holder) {
  if (hold->fd >= 0 && hold->name == name) return 0;
  volume_hold_release(hold);
  int fd;
  int rc = platform::name_lock_take(name, &fd, holder);
  if (rc == ENOSYS) return 0;  // no such names here: the locks are all there is
  if (rc) return rc;
  // Taken first, looked for after: of two runs that meet, the later sees
  // the earlier.
  std::vector<std::string> others = platform::name_locks_taken(fs_prefix(dev));
  if (whole)
    for (std::string& n : platform::name_locks_taken(dir_prefix(dev))) others.push_back(n);
  std::string mounts;
  if (!others.empty()) read_mountinfo(&mounts);
  for (const std::string& n : others) {
    if (n == name || !mount_lives(n, mounts)) continue;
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
  const uint64_t mount_id = table_mount_id(root_fd);
  int rc = hold_take(whole ? fs_name(id, mount_id) : dir_name(id, mount_id), id.dev, whole, hold,
                     holder);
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
