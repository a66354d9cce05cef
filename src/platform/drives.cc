#include "platform/drives.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace pako::platform {
namespace {

constexpr uint32_t DRIVE_COUNT = 26;
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr const char* MOUNTINFO = "/proc/self/mountinfo";

// The drives of the run. drives_load fills it on the main thread before the
// writer thread starts.
struct drive_table {
  bool loaded = false;  // main thread writes once and reads
  // Main thread writes once at load; both threads read (the writer thread
  // through a folder volume's write, which measures the volume).
  bool mapped[DRIVE_COUNT + 1] = {};
  drive_info info[DRIVE_COUNT + 1];
  // Each drive's current directory, as parts below its root. Main thread
  // only (DosSetCurrentDir writes, name resolution reads).
  std::vector<std::string> cwd[DRIVE_COUNT + 1];
  // The default drive. Main thread only (the wipe switches it and back).
  uint32_t current = HOST_DRIVE;
};

drive_table drives;

std::string absolute_root(const char* value) {
  std::string root = value;
  if (root[0] != '/') {
    // Relative to where we started: later host chdirs must not move a drive.
    char buf[PATH_MAX];
    if (sys.getcwd(buf, sizeof buf)) root = std::string(buf) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The drive's directory as it stands at start-up, every symbolic link on
// the way resolved once; later lookups never follow one. A folder volume's
// directory may be missing then: its parent is resolved instead.
std::string resolved_root(const std::string& root, bool folder, int* error) {
  char buf[PATH_MAX];
  if (sys.realpath(root.c_str(), buf)) return buf;
  *error = error_from_errno();
  if (!folder) return root;
  size_t slash = root.rfind('/');
  if (slash == std::string::npos || slash == 0) return root;
  if (!sys.realpath(root.substr(0, slash).c_str(), buf)) return root;
  std::string parent = buf;
  return (parent == "/" ? "" : parent) + root.substr(slash);
}

void drives_load() {
  if (drives.loaded) return;
  drives.loaded = true;
  for (uint32_t n = 1; n <= DRIVE_COUNT; n++) {
    std::string var = drive_variable(static_cast<char>('A' + n - 1));
    const char* value = env_get(var.c_str());
    if (!value || !*value) continue;
    drive_info& d = drives.info[n];
    d = drive_info{};
    if (const char* size = env_get((var + "_SIZE").c_str())) {
      uint64_t bytes = 0;
      d.folder = true;
      if (parse_size(size, &bytes))
        d.capacity = bytes / FOLDER_UNIT * FOLDER_UNIT;
      else
        d.size_invalid = true;
    }
    int error = 0;
    d.root = resolved_root(absolute_root(value), d.folder, &error);
    struct stat st;
    if (!d.folder) {
      // A mount point, or the device whose file system is the volume.
      if (error == 0 && sys.fstatat(AT_FDCWD, d.root.c_str(), &st, 0) != 0)
        error = error_from_errno();
      if (error == 0 && S_ISBLK(st.st_mode)) {
        d.block = true;
        d.device = st.st_rdev;
      } else if (error == 0 && !S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
      }
      d.value_error = error;
    }
    drives.mapped[n] = true;
  }
}

// The drive a name's "X:" prefix maps, or HOST_DRIVE when it has none that
// is mapped.
uint32_t prefix_drive(const char* name) {
  if (!isalpha(static_cast<unsigned char>(name[0])) || name[1] != ':')
    return HOST_DRIVE;
  uint32_t n = toupper(static_cast<unsigned char>(name[0])) - 'A' + 1;
  return drive_get(n) ? n : HOST_DRIVE;
}

// Turns the drive-relative text of a name into parts below the drive root,
// lexically. Returns 0 or EINVAL.
int drive_parts(uint32_t n, const char* rest, std::vector<std::string>* parts) {
  if (*rest == '\\' || *rest == '/') parts->clear();
  else *parts = drives.cwd[n];
  const char* p = rest;
  while (*p) {
    const char* end = p;
    while (*end && *end != '\\' && *end != '/') end++;
    std::string part(p, end);
    if (part.find(':') != std::string::npos) return EINVAL;
    if (part == "..") {
      if (!parts->empty()) parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
    p = *end ? end + 1 : end;
  }
  return 0;
}

// Opens the subdirectory `name` of dirfd, never through a symbolic link
// (ELOOP where one stands). 0 with *fd open, or an error number.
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

// Opens an absolute directory path one component at a time, never through a
// symbolic link (ELOOP where one stands). 0 with *fd open, or an error number.
int open_nofollow(const std::string& path, int* fd) {
  int cur = sys.openat(AT_FDCWD, "/", DIR_FLAGS, 0);
  if (cur < 0) return error_from_errno();
  size_t at = 1;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    at = end + 1;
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

// Mount ids that are never used again (Linux 6.8 on); older kernels ignore
// the request and give the plain id, which a later mount may reuse.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
constexpr unsigned ID_MASK = STATX_INO | STATX_BTIME | STATX_MNT_ID | STATX_MNT_ID_UNIQUE;

uint64_t mount_id_of(const struct statx& sx) {
  return sx.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE) ? sx.stx_mnt_id : 0;
}

// Identity of a directory (name below dirfd, or dirfd itself when name is
// empty, never through a symbolic link), whether it is one, and whether a
// file system is mounted on it (the root of a mount: the kernel says so, or
// its mount or device differs from its parent's). 0, or an error number.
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

// Whether the directory open at fd lies on the mount with this (plain) id.
bool on_mount(int fd, uint64_t mount_id) {
  struct statx sx;
  return sys.statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 &&
         (sx.stx_mask & STATX_MNT_ID) && sx.stx_mnt_id == mount_id;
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

// The whole of /proc/self/mountinfo, or "" when it cannot be read.
std::string read_mountinfo() {
  int fd = sys.openat(AT_FDCWD, MOUNTINFO, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = sys.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  sys.close(fd);
  return text;
}

}  // namespace

const drive_info* drive_usable(uint32_t n) {
  const drive_info* d = drive_get(n);
  return d && !d->size_invalid && !d->value_error ? d : nullptr;
}

bool mount_of_device(const std::string& mountinfo, uint64_t device, std::string* point,
                     uint64_t* mount_id) {
  size_t at = 0;
  while (at < mountinfo.size()) {
    size_t end = mountinfo.find('\n', at);
    if (end == std::string::npos) end = mountinfo.size();
    std::string line = mountinfo.substr(at, end - at);
    at = end + 1;
    // id parent major:minor root point ...
    char root[4096], where[4096];
    unsigned long long id, parent;
    unsigned major_no, minor_no;
    if (line.size() >= sizeof root ||
        sscanf(line.c_str(), "%llu %llu %u:%u %4095s %4095s", &id, &parent, &major_no,
               &minor_no, root, where) != 6)
      continue;
    // Only a mount of the file system's own root is the volume; a bind
    // mount of a directory inside it is not.
    if (makedev(major_no, minor_no) != device || strcmp(root, "/") != 0) continue;
    *point = unescape_mount(where);
    *mount_id = id;
    return true;
  }
  return false;
}

namespace {

// Opens the root of the volume in a drive, as the drive's kind says: a
// folder volume's directory; the file system mounted on a mount point (a
// bare mount point is no volume); the file system mounted from a block
// device, wherever it is mounted. Returns 0 with *fd open and *id set, or
// an error number (ENOMEDIUM: nothing mounted there).
int open_volume(const drive_info& d, int* fd, volume_id* id) {
  if (d.size_invalid || d.value_error) return ENODEV;
  std::string path = d.root;
  uint64_t want_mount = 0;
  if (d.block && !mount_of_device(read_mountinfo(), d.device, &path, &want_mount))
    return ENOMEDIUM;
  if (int rc = open_nofollow(path, fd)) return rc;
  volume_id got;
  bool mount_root = false;
  int rc = mount_facts(*fd, &got, &mount_root);
  if (!rc && !d.folder && !mount_root) rc = ENOMEDIUM;
  // Something else mounted over the device's file system hides it. (Its
  // files carry the device's number, except on file systems such as btrfs
  // that number themselves; there the mount must be the one found.)
  if (!rc && d.block && got.dev != d.device && !on_mount(*fd, want_mount)) rc = ENOMEDIUM;
  if (rc) {
    sys.close(*fd);
    *fd = -1;
    return rc;
  }
  if (id) *id = got;
  return 0;
}

int open_root(const drive_info& d, int* fd) { return open_volume(d, fd, nullptr); }

// Opens the directory `count` parts down from the root, never through a
// symbolic link. Returns 0 with *fd open, or an error number.
int open_parts(const drive_info& d, const std::vector<std::string>& parts,
               size_t count, int* fd) {
  int rc = open_root(d, fd);
  if (rc) return rc;
  for (size_t i = 0; i < count; i++) {
    int next;
    rc = open_child(*fd, parts[i].c_str(), &next);
    sys.close(*fd);
    *fd = -1;
    if (rc) return rc;
    *fd = next;
  }
  return 0;
}

// Where a name lands: its drive and parts. HOST_DRIVE when it is a host path.
int name_place(const char* name, uint32_t* drive,
               std::vector<std::string>* parts) {
  drives_load();
  uint32_t n = prefix_drive(name);
  const char* rest = name;
  if (n != HOST_DRIVE) rest = name + 2;
  else n = drives.current;
  *drive = n;
  if (n == HOST_DRIVE) return 0;
  if (!drive_usable(n)) return EINVAL;
  return drive_parts(n, rest, parts);
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string s;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) s += '\\';
    s += parts[i];
  }
  return s;
}

uint64_t units_of(uint64_t bytes) {
  return (bytes + FOLDER_UNIT - 1) / FOLDER_UNIT;
}

// One directory of a walk: its identity (to check the way back up) and the
// subdirectories still to visit.
struct walk_level {
  dev_t dev;
  ino_t ino;
  std::string name;  // below the parent; empty for the root
  std::vector<std::string> subdirs;
  size_t next = 0;
};

std::string walk_path(const std::vector<walk_level>& stack) {
  std::string path;
  for (size_t i = 1; i < stack.size(); i++) {
    if (i > 1) path += '/';
    path += stack[i].name;
  }
  return path;
}

// Lists the directory open at fd into lv, visiting each entry. Returns 0,
// WALK_STOPPED, or an error number with *bad the entry at fault (empty: the
// directory itself).
constexpr int WALK_STOPPED = -1;
int walk_list(int fd, int depth, bool one_fs, walk_visit visit, void* ctx,
              walk_level* lv, std::string* bad) {
  // fdopendir takes its descriptor over; the walk keeps fd.
  int lfd = sys.openat(fd, ".", DIR_FLAGS, 0);
  if (lfd < 0) return error_from_errno();
  DIR* dir = sys.fdopendir(lfd);
  if (!dir) {
    int rc = error_from_errno();
    sys.close(lfd);
    return rc;
  }
  int rc = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = sys.readdir(dir);
    if (!e) {
      if (errno) rc = error_from_errno();
      break;
    }
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    // A killed run's copy in the making is no file of the volume.
    if (temporary_remove_left_over(dirfd(dir), e->d_name)) continue;
    struct stat st;
    if (sys.fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      rc = error_from_errno();
      *bad = e->d_name;
      break;
    }
    walk_step step = visit(ctx, depth, e->d_name, st);
    if (step == WALK_STOP) {
      rc = WALK_STOPPED;
      break;
    }
    if (step == WALK_ON && S_ISDIR(st.st_mode) && (!one_fs || st.st_dev == lv->dev))
      lv->subdirs.push_back(e->d_name);
  }
  sys.closedir(dir);
  return rc;
}

// Opens the directory a walk stands in afresh from the root, by the names on
// the stack, checking each against what was listed. 0 or an error number.
int walk_reopen(int root_fd, const std::vector<walk_level>& stack, int* fd) {
  int cur = sys.openat(root_fd, ".", DIR_FLAGS, 0);
  if (cur < 0) return error_from_errno();
  for (size_t i = 1; i < stack.size(); i++) {
    int next = sys.openat(cur, stack[i].name.c_str(), DIR_FLAGS | O_NOFOLLOW, 0);
    int rc = next < 0 ? error_from_errno() : 0;
    struct stat st;
    if (!rc && sys.fstat(next, &st) != 0) rc = error_from_errno();
    else if (!rc && (st.st_dev != stack[i].dev || st.st_ino != stack[i].ino))
      rc = ESTALE;  // moved while it was walked
    sys.close(cur);
    if (rc) {
      if (next >= 0) sys.close(next);
      return rc;
    }
    cur = next;
  }
  *fd = cur;
  return 0;
}

// The folder rules: a file takes its size in whole units, a directory one.
walk_step count_folder(void* ctx, int, const char*, const struct stat& st) {
  uint64_t* used = static_cast<uint64_t*>(ctx);
  *used += S_ISDIR(st.st_mode) ? FOLDER_UNIT
                               : units_of(static_cast<uint64_t>(st.st_size)) * FOLDER_UNIT;
  return WALK_ON;
}

// What a folder volume holds, kept from one walk per volume and brought up
// to date by PAKO's own writes and deletions. Main and writer thread, under
// folder_lock.
struct folder_cache {
  bool known = false;
  volume_id id;  // of the directory that was walked
  uint64_t used = 0;
};
std::mutex folder_lock;
folder_cache folders[DRIVE_COUNT + 1];

// Whether a directory can be listed; closes fd.
bool dir_readable(int fd) {
  DIR* dir = sys.fdopendir(fd);
  if (!dir) {
    sys.close(fd);
    return false;
  }
  errno = 0;
  bool ok = sys.readdir(dir) != nullptr || errno == 0;
  sys.closedir(dir);
  return ok;
}

// What the files and directories on a mounted volume take, as far as the
// blank test needs to know: the walk stops once past the limit.
// lost+found at the root belongs to the file system.
struct taken_count {
  uint64_t used;
  uint64_t limit;
};
walk_step count_taken(void* ctx, int depth, const char* name, const struct stat& st) {
  if (depth == 0 && S_ISDIR(st.st_mode) && !strcmp(name, "lost+found")) return WALK_SKIP;
  taken_count* c = static_cast<taken_count*>(ctx);
  uint64_t blocks = static_cast<uint64_t>(st.st_blocks) * 512;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  c->used += S_ISDIR(st.st_mode) ? blocks : std::max(blocks, size);
  return c->used > c->limit ? WALK_STOP : WALK_ON;
}

// A walk that could not list the volume's root finds no readable volume;
// one that fails further down is a failure to report.
int walk_failed(int error, const std::string& where, drive_problem* problem) {
  if (where.empty()) return DRIVE_EMPTY;
  if (problem) *problem = drive_problem{error, where};
  return DRIVE_FAILED;
}

}  // namespace

const drive_info* drive_get(uint32_t number) {
  drives_load();
  if (number < 1 || number > DRIVE_COUNT || !drives.mapped[number])
    return nullptr;
  return &drives.info[number];
}

std::string drive_variable(char letter) {
  return std::string("PAKO_DRIVE_") + letter;
}

void drive_reset() {
  drives = drive_table{};
  std::lock_guard<std::mutex> hold(folder_lock);
  for (auto& f : folders) f = folder_cache{};
}

bool parse_size(const char* text, uint64_t* bytes) {
  if (!text || !isdigit(static_cast<unsigned char>(*text))) return false;
  uint64_t v = 0;
  const char* p = text;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  uint64_t scale = 1;
  if (*p == 'K' || *p == 'k') scale = 1024, p++;
  else if (*p == 'M' || *p == 'm') scale = 1048576, p++;
  else if (*p == 'G' || *p == 'g') scale = uint64_t{1} << 30, p++;
  else if (*p == 'T' || *p == 't') scale = uint64_t{1} << 40, p++;
  if (*p) return false;
  if (v > UINT64_MAX / scale) return false;
  *bytes = v * scale;
  return true;
}

int name_resolve(const char* name, resolved* out) {
  *out = resolved{};
  std::vector<std::string> parts;
  uint32_t n;
  int rc = name_place(name, &n, &parts);
  if (rc) return rc;
  out->drive = n;
  if (n == HOST_DRIVE) {
    out->dirfd = AT_FDCWD;
    out->leaf = name;
    return 0;
  }
  size_t dirs = parts.empty() ? 0 : parts.size() - 1;
  rc = open_parts(drives.info[n], parts, dirs, &out->dirfd);
  if (rc) {
    out->dirfd = -1;
    return rc;
  }
  if (!parts.empty()) out->leaf = parts.back();
  return 0;
}

void resolved_close(resolved* r) {
  if (r->dirfd >= 0) sys.close(r->dirfd);
  r->dirfd = -1;
}

int tree_walk(int root_fd, bool one_fs, walk_visit visit, void* ctx,
              std::string* where) {
  struct stat st;
  if (sys.fstat(root_fd, &st) != 0) {
    if (where) where->clear();
    return error_from_errno();
  }
  std::vector<walk_level> stack;
  stack.push_back({st.st_dev, st.st_ino, "", {}, 0});
  std::string bad;
  int cur = sys.openat(root_fd, ".", DIR_FLAGS, 0);
  int rc = cur < 0 ? error_from_errno()
                   : walk_list(cur, 0, one_fs, visit, ctx, &stack.back(), &bad);
  while (rc == 0) {
    walk_level& top = stack.back();
    if (top.next < top.subdirs.size()) {
      std::string name = top.subdirs[top.next++];
      int sub = sys.openat(cur, name.c_str(), DIR_FLAGS | O_NOFOLLOW, 0);
      if (sub < 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        rc = error_from_errno();
        bad = name;
        break;
      }
      if (sys.fstat(sub, &st) != 0) {
        rc = error_from_errno();
        sys.close(sub);
        bad = name;
        break;
      }
      sys.close(cur);
      cur = sub;
      stack.push_back({st.st_dev, st.st_ino, name, {}, 0});
      rc = walk_list(cur, static_cast<int>(stack.size() - 1), one_fs, visit, ctx,
                     &stack.back(), &bad);
      continue;
    }
    stack.pop_back();
    if (stack.empty()) break;
    // Back up by "..", which is where we came from unless the tree moved
    // meanwhile; then the way down from the root is taken again.
    int up = sys.openat(cur, "..", DIR_FLAGS, 0);
    if (up >= 0 && (sys.fstat(up, &st) != 0 || st.st_dev != stack.back().dev ||
                    st.st_ino != stack.back().ino)) {
      sys.close(up);
      up = -1;
    }
    if (up < 0 && (rc = walk_reopen(root_fd, stack, &up)) != 0) break;
    sys.close(cur);
    cur = up;
  }
  if (cur >= 0) sys.close(cur);
  if (rc == WALK_STOPPED) return 0;
  if (rc && where) {
    *where = walk_path(stack);
    if (!bad.empty()) *where += (where->empty() ? "" : "/") + bad;
  }
  return rc;
}

int64_t folder_used(const drive_info& d) {
  int fd;
  if (open_root(d, &fd)) return -1;
  uint64_t used = 0;
  int rc = tree_walk(fd, true, count_folder, &used, nullptr);
  sys.close(fd);
  return rc ? -1 : static_cast<int64_t>(used);
}

int folder_measure(uint32_t drive, uint64_t* used, drive_problem* problem,
                   volume_id* id) {
  const drive_info* d = drive_usable(drive);
  if (!d || !d->folder) return DRIVE_EMPTY;
  int fd;
  volume_id got;
  if (open_volume(*d, &fd, &got)) return DRIVE_EMPTY;
  if (id) *id = got;
  std::lock_guard<std::mutex> hold(folder_lock);
  folder_cache& c = folders[drive];
  if (!c.known || !same_volume(c.id, got)) {
    uint64_t total = 0;
    std::string where;
    int rc = tree_walk(fd, true, count_folder, &total, &where);
    if (rc) {
      sys.close(fd);
      c.known = false;
      return walk_failed(rc, where, problem);
    }
    c = folder_cache{true, got, total};
  }
  sys.close(fd);
  *used = c.used;
  return DRIVE_READY;
}

void folder_add(uint32_t drive, int64_t bytes) {
  if (drive < 1 || drive > DRIVE_COUNT) return;
  std::lock_guard<std::mutex> hold(folder_lock);
  folder_cache& c = folders[drive];
  if (!c.known) return;
  if (bytes < 0 && static_cast<uint64_t>(-bytes) > c.used) c.used = 0;
  else c.used += static_cast<uint64_t>(bytes);
}

void folder_forget(uint32_t drive) {
  if (drive < 1 || drive > DRIVE_COUNT) return;
  std::lock_guard<std::mutex> hold(folder_lock);
  folders[drive].known = false;
}

uint64_t folder_units(uint64_t bytes) { return units_of(bytes) * FOLDER_UNIT; }

int drive_space(uint32_t drive, uint64_t in_use_limit, volume_space* out,
                drive_problem* problem) {
  *out = volume_space{};
  const drive_info* d = drive_usable(drive);
  if (!d) return DRIVE_EMPTY;
  if (d->folder) {
    uint64_t used = 0;
    int status = folder_measure(drive, &used, problem, &out->id);
    if (status != DRIVE_READY) return status;
    out->total = d->capacity;
    out->free = used >= d->capacity ? 0 : d->capacity - used;
    out->in_use = used;
    out->unit = FOLDER_UNIT;
    return DRIVE_READY;
  }
  int fd;
  if (open_volume(*d, &fd, &out->id)) return DRIVE_EMPTY;
  struct statvfs st;
  if (sys.fstatvfs(fd, &st) != 0) {
    sys.close(fd);
    return DRIVE_EMPTY;
  }
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  uint64_t busy = st.f_blocks > st.f_bfree ? st.f_blocks - st.f_bfree : 0;
  out->free = static_cast<uint64_t>(st.f_bavail) * unit;
  out->total = out->free + busy * unit;
  out->unit = unit;
  taken_count count{0, in_use_limit};
  std::string where;
  int rc = tree_walk(fd, true, count_taken, &count, &where);
  sys.close(fd);
  if (rc) return walk_failed(rc, where, problem);
  out->in_use = count.used;
  return DRIVE_READY;
}

int drive_volume(uint32_t drive, volume_id* id) {
  const drive_info* d = drive_usable(drive);
  if (!d) return ENODEV;
  int fd;
  if (int rc = open_volume(*d, &fd, id)) return rc;
  return dir_readable(fd) ? 0 : EIO;
}

int drive_present(uint32_t drive, volume_id* id) {
  const drive_info* d = drive_usable(drive);
  if (!d) return ENODEV;
  std::string path = d->root;
  uint64_t want_mount = 0;
  if (d->block && !mount_of_device(read_mountinfo(), d->device, &path, &want_mount))
    return ENOMEDIUM;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return drive_volume(drive, id);
  // The parent is opened, the drive's directory only looked at.
  int parent;
  if (int rc = open_nofollow(slash == 0 ? "/" : path.substr(0, slash), &parent)) return rc;
  volume_id got;
  bool mount_root = false, is_dir = false;
  int rc = mount_facts_at(parent, path.c_str() + slash + 1, &got, &mount_root, &is_dir);
  sys.close(parent);
  if (rc) return rc;
  if (!is_dir) return ENOTDIR;  // a symbolic link in its place, say
  if (!d->folder && !mount_root) return ENOMEDIUM;
  if (d->block && got.dev != d->device) return drive_volume(drive, id);
  if (id) *id = got;
  return 0;
}

bool same_volume(const volume_id& a, const volume_id& b) {
  return a.mount_id == b.mount_id && a.dev == b.dev && a.ino == b.ino && a.born == b.born;
}

int mount_table_open() { return sys.openat(AT_FDCWD, MOUNTINFO, O_RDONLY | O_CLOEXEC, 0); }

uint32_t DosError(uint32_t) { return 0; }

uint32_t DosQueryCurrentDisk(uint32_t* drive, uint32_t* logical) {
  drives_load();
  if (!drive) return EINVAL;
  *drive = drives.current;
  if (logical) {
    *logical = 0;
    for (uint32_t n = 1; n <= DRIVE_COUNT; n++)
      if (drives.mapped[n]) *logical |= 1u << (n - 1);
  }
  return 0;
}

uint32_t DosQueryCurrentDir(uint32_t drive, char* buf, uint32_t* len) {
  drives_load();
  if (!buf || !len) return EINVAL;
  if (drive == 0) drive = drives.current;
  std::string dir;
  if (drive == HOST_DRIVE) {
    char cwd[PATH_MAX];
    if (!sys.getcwd(cwd, sizeof cwd)) return error_from_errno();
    dir = cwd[0] == '/' ? cwd + 1 : cwd;
  } else {
    if (!drive_usable(drive)) return ENODEV;
    dir = join_parts(drives.cwd[drive]);
  }
  if (dir.size() + 1 > *len) {
    *len = static_cast<uint32_t>(dir.size() + 1);
    return ERANGE;
  }
  memcpy(buf, dir.c_str(), dir.size() + 1);
  return 0;
}

uint32_t DosSetDefaultDisk(uint32_t drive) {
  drives_load();
  if (drive != HOST_DRIVE && !drive_usable(drive)) return ENODEV;
  drives.current = drive;
  return 0;
}

uint32_t DosSetCurrentDir(const char* dir) {
  if (!dir) return EINVAL;
  std::vector<std::string> parts;
  uint32_t n;
  if (int rc = name_place(dir, &n, &parts)) return rc;
  if (n == HOST_DRIVE) {
    std::string path = dir;
    if (!path.empty() && path[0] == '\\') path[0] = '/';
    if (path.empty()) return ENOENT;
    return sys.chdir(path.c_str()) == 0 ? 0 : error_from_errno();
  }
  int fd;
  if (int rc = open_parts(drives.info[n], parts, parts.size(), &fd)) return rc;
  sys.close(fd);
  drives.cwd[n] = parts;
  return 0;
}

char* current_dir_full(char* buf, uint32_t n) {
  drives_load();
  if (!buf || n == 0) return nullptr;
  if (drives.current == HOST_DRIVE) return sys.getcwd(buf, n);
  std::string full = std::string(1, static_cast<char>('A' + drives.current - 1)) + ":\\" +
         join_parts(drives.cwd[drives.current]);
  if (full.size() + 1 > n) return nullptr;
  memcpy(buf, full.c_str(), full.size() + 1);
  return buf;
}

}  // namespace pako::platform
