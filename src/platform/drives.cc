#include "platform/drives.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/mount_table.h"
#include "platform/sys.h"

namespace pako::platform {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr const char* MOUNTINFO = "/proc/self/mountinfo";

// The drive a name's "X:" prefix names, or '\0' when it has none that
// is mapped. *why says what is wrong with a mapped drive that cannot be used.
char prefix_letter(const char* name, bool* unusable) {
  *unusable = false;
  if (!isalpha(static_cast<unsigned char>(name[0])) || name[1] != ':') return '\0';
  char letter = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
  drive_failure why;
  if (volume_of_drive(letter, &why)) return letter;
  if (why.kind == drive_failure::UNMAPPED) return '\0';
  *unusable = true;
  return letter;
}

// Turns the drive-relative text of a name into parts below the drive root,
// lexically. Returns 0 or EINVAL.
int drive_parts(const char* rest, std::vector<std::string>* parts) {
  parts->clear();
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

// Opens the directory `count` parts down from the volume's root, never
// through a symbolic link. Returns 0 with *fd open, or an error number.
int open_parts(const volume& v, const std::vector<std::string>& parts, size_t count, int* fd) {
  int rc = v.open(fd);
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

}  // namespace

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
  bool unusable;
  char letter = prefix_letter(name, &unusable);
  if (unusable) return EINVAL;
  if (!letter) {
    out->dirfd = AT_FDCWD;
    out->leaf = name;
    return 0;
  }
  std::vector<std::string> parts;
  if (int rc = drive_parts(name + 2, &parts)) return rc;
  volume* v = volume_of_drive(letter);
  size_t dirs = parts.empty() ? 0 : parts.size() - 1;
  if (int rc = open_parts(*v, parts, dirs, &out->dirfd)) {
    out->dirfd = -1;
    return rc;
  }
  out->vol = v;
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

void drive_wait(int ms) {
  // The mount table says at once when something is mounted or unmounted;
  // otherwise (a folder volume moved by hand) the time runs out.
  int fd = sys.openat(AT_FDCWD, MOUNTINFO, O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    struct pollfd p = {fd, POLLPRI, 0};
    int n = sys.poll(&p, 1, ms);
    sys.close(fd);
    if (n >= 0) return;
  }
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  sys.nanosleep(&ts, nullptr);
}

}  // namespace pako::platform
