#include "volume/mount_table.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>

#include "platform/error.h"
#include "platform/sys.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::sys;

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr const char* MOUNTINFO = "/proc/self/mountinfo";

// Mount ids that are never used again (Linux 6.8 on); older kernels ignore
// the request and give the plain id, which a later mount may reuse.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
constexpr unsigned ID_MASK = STATX_INO | STATX_BTIME | STATX_MNT_ID | STATX_MNT_ID_UNIQUE;

uint64_t mount_id_of(const struct statx& sx) {
  return sx.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE) ? sx.stx_mnt_id : 0;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The piece of s from *at to the next sep (or the end); *at moves past it.
std::string next_piece(const std::string& s, char sep, size_t* at) {
  size_t end = s.find(sep, *at);
  if (end == std::string::npos) end = s.size();
  std::string piece = s.substr(*at, end - *at);
  *at = end + 1;
  return piece;
}

// The first fields of a line of the mount table, "id parent major:minor
// root point ...", root and point unescaped. False for a line without them.
struct mount_line {
  unsigned long long id = 0;
  uint64_t device = 0;
  std::string root, point;
};

bool parse_mount_line(const std::string& line, mount_line* m) {
  char root[4096], where[4096];
  unsigned long long parent;
  unsigned major_no, minor_no;
  if (line.size() >= sizeof root ||
      sscanf(line.c_str(), "%llu %llu %u:%u %4095s %4095s", &m->id, &parent, &major_no,
             &minor_no, root, where) != 6)
    return false;
  m->device = makedev(major_no, minor_no);
  m->root = unescape_mount(root);
  m->point = unescape_mount(where);
  return true;
}

}  // namespace

int open_child(int dirfd, const char* name, int* fd) {
  *fd = sys.openat(dirfd, name, DIR_FLAGS | O_NOFOLLOW, 0);
  if (*fd >= 0) return 0;
  int rc = error_from_errno();
  struct stat st;
  if (rc == ENOTDIR && sys.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode))
    rc = ELOOP;
  return rc;
}

int open_nofollow_at(int dirfd, const std::string& path, int* fd) {
  int cur = sys.openat(dirfd, ".", DIR_FLAGS, 0);
  if (cur < 0) return error_from_errno();
  size_t at = 0;
  while (at < path.size()) {
    std::string part = next_piece(path, '/', &at);
    if (part.empty() || part == ".") continue;
    int next;
    int rc = open_child(cur, part.c_str(), &next);
    sys.close(cur);
    if (rc) return rc;
    cur = next;
  }
  *fd = cur;
  return 0;
}

int open_nofollow(const std::string& path, int* fd) {
  const bool absolute = !path.empty() && path[0] == '/';
  if (!absolute) return open_nofollow_at(AT_FDCWD, path, fd);
  int root = sys.openat(AT_FDCWD, "/", DIR_FLAGS, 0);
  if (root < 0) return error_from_errno();
  int rc = open_nofollow_at(root, path.substr(1), fd);
  sys.close(root);
  return rc;
}

int mount_facts_at(int dirfd, const char* name, volume_id* id, bool* mount_root, bool* is_dir) {
  const bool self = *name == 0;
  const int flags = AT_SYMLINK_NOFOLLOW | (self ? AT_EMPTY_PATH : 0);
  // Its parent: ".." of the directory itself, or the directory it is named in.
  const int up_flags = AT_SYMLINK_NOFOLLOW | (self ? 0 : AT_EMPTY_PATH);
  const char* up_name = self ? ".." : "";
  struct statx sx;
  if (sys.statx(dirfd, name, flags, ID_MASK, &sx) == 0) {
    uint64_t born = sx.stx_mask & STATX_BTIME
                        ? static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000u +
                              sx.stx_btime.tv_nsec
                        : 0;
    *id = volume_id{mount_id_of(sx), makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino,
                    born};
    *is_dir = S_ISDIR(sx.stx_mode);
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
      *mount_root = sx.stx_attributes & STATX_ATTR_MOUNT_ROOT;
      return 0;
    }
    struct statx up;
    if (sys.statx(dirfd, up_name, up_flags, ID_MASK, &up) != 0) return error_from_errno();
    *mount_root = mount_id_of(up) != mount_id_of(sx) || up.stx_dev_major != sx.stx_dev_major ||
                  up.stx_dev_minor != sx.stx_dev_minor ||
                  up.stx_ino == sx.stx_ino;  // "/" is its own parent
    return 0;
  }
  if (errno != ENOSYS) return error_from_errno();
  struct stat st, up;
  if (sys.fstatat(dirfd, name, &st, flags) != 0 || sys.fstatat(dirfd, up_name, &up, up_flags) != 0)
    return error_from_errno();
  *id = volume_id{0, st.st_dev, st.st_ino, 0};
  *is_dir = S_ISDIR(st.st_mode);
  *mount_root = st.st_dev != up.st_dev || st.st_ino == up.st_ino;
  return 0;
}

int mount_facts(int fd, volume_id* id, bool* mount_root) {
  bool is_dir;
  return mount_facts_at(fd, "", id, mount_root, &is_dir);
}

uint64_t table_mount_id(int fd) {
  struct statx sx;
  if (sys.statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
      !(sx.stx_mask & STATX_MNT_ID))
    return 0;
  return sx.stx_mnt_id;
}

bool mount_alive(const std::string& mountinfo, uint64_t device, uint64_t table_id,
                 uint64_t unique) {
  size_t at = 0;
  while (at < mountinfo.size()) {
    mount_line m;
    if (!parse_mount_line(next_piece(mountinfo, '\n', &at), &m) || m.id != table_id ||
        m.device != device)
      continue;
    if (unique == 0) return true;
    struct statx sx;
    if (sys.statx(AT_FDCWD, m.point.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                  STATX_MNT_ID | STATX_MNT_ID_UNIQUE, &sx) != 0)
      return true;  // cannot be told: as if it were
    return mount_id_of(sx) == unique || !(sx.stx_mask & STATX_MNT_ID_UNIQUE);
  }
  return false;
}

bool on_mount(int fd, uint64_t mount_id) {
  struct statx sx;
  return sys.statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
         (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id == mount_id;
}

int mount_table_open() { return sys.openat(AT_FDCWD, MOUNTINFO, O_RDONLY | O_CLOEXEC, 0); }

int read_mountinfo(std::string* text) {
  text->clear();
  int fd = sys.openat(AT_FDCWD, MOUNTINFO, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return error_from_errno();
  char buf[8192];
  int rc = 0;
  for (;;) {
    ssize_t n = sys.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = error_from_errno();
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  sys.close(fd);
  return rc;
}

bool mount_of_device(const std::string& mountinfo, uint64_t device, std::string* point,
                     uint64_t* mount_id) {
  size_t at = 0;
  while (at < mountinfo.size()) {
    mount_line m;
    if (!parse_mount_line(next_piece(mountinfo, '\n', &at), &m)) continue;
    // Only a mount of the file system's own root is the volume; a bind
    // mount of a directory inside it is not.
    if (m.device != device || m.root != "/") continue;
    *point = m.point;
    *mount_id = m.id;
    return true;
  }
  return false;
}

bool mount_source_of_device(const std::string& mountinfo, uint64_t device, std::string* source,
                            std::string* type) {
  size_t at = 0;
  while (at < mountinfo.size()) {
    std::string line = next_piece(mountinfo, '\n', &at);
    unsigned long long id, parent;
    unsigned major_no, minor_no;
    if (sscanf(line.c_str(), "%llu %llu %u:%u", &id, &parent, &major_no, &minor_no) != 4 ||
        makedev(major_no, minor_no) != device)
      continue;
    // ... - fstype source super-options
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    size_t type_end = line.find(' ', dash + 3);
    if (type_end == std::string::npos) continue;
    size_t source_end = line.find(' ', type_end + 1);
    *source = unescape_mount(line.substr(type_end + 1, source_end - type_end - 1));
    if (type) *type = unescape_mount(line.substr(dash + 3, type_end - dash - 3));
    return true;
  }
  return false;
}


int dir_list_check(int fd) {
  DIR* dir = sys.fdopendir(fd);
  if (!dir) {
    int rc = error_from_errno();
    sys.close(fd);
    return rc;
  }
  errno = 0;
  int rc = sys.readdir(dir) != nullptr || errno == 0 ? 0 : error_from_errno();
  sys.closedir(dir);
  return rc;
}

bool same_volume(const volume_id& a, const volume_id& b) {
  return a.mount_id == b.mount_id && a.dev == b.dev && a.ino == b.ino && a.born == b.born;
}

int look_from_parent(const std::string& path, volume_id* id, bool* mount_root, bool* is_dir) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    // The host's root, say: opened, as it cannot be looked at from above.
    int fd;
    if (int rc = open_nofollow(path.empty() ? "/" : path, &fd)) return rc;
    int rc = mount_facts(fd, id, mount_root);
    sys.close(fd);
    *is_dir = true;
    return rc;
  }
  int parent;
  if (int rc = open_nofollow(slash == 0 ? "/" : path.substr(0, slash), &parent)) return rc;
  int rc = mount_facts_at(parent, path.c_str() + slash + 1, id, mount_root, is_dir);
  sys.close(parent);
  return rc;
}

}  // namespace pako::volume
