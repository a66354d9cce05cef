#include "platform/walk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <new>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/sys.h"

namespace pako::platform {

// One directory of a walk: its identity (to check the way back up) and the
// subdirectories still to visit.
struct walk_level {
  struct stat st;    // the directory's own
  std::string name;  // below the parent; empty for the root
  std::vector<std::string> subdirs;
  size_t next = 0;
};

// The directories from the root down to where the walk stands.
struct walk_state {
  std::vector<walk_level> stack;
  file_identity root;
};

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int WALK_STOPPED = -1;

std::string stack_path(const walk_state& w, char sep) {
  std::string path;
  for (size_t i = 1; i < w.stack.size(); i++) {
    if (i > 1) path += sep;
    path += w.stack[i].name;
  }
  return path;
}

// Whether the directory `name` of dirfd lies on another mount than the root.
bool other_mount(const walk_state& w, int dirfd, const char* name, const struct stat& st) {
  if (st.st_dev != w.root.dev) return true;
  file_identity id;
  return entry_identify(dirfd, name, &id) == 0 && !same_mount(id, w.root);
}

// Lists the directory open at fd (the top of the stack) and visits each
// entry. Returns 0, WALK_STOPPED, or an error number with *bad the entry at
// fault (empty: the directory itself).
int walk_list(walk_state& w, int fd, bool one_fs, walk_visit visit, void* ctx, std::string* bad,
              const walk_filter* filter) {
  std::vector<std::string> names;
  if (int rc = list_names(fd, &names)) return rc;
  int depth = static_cast<int>(w.stack.size() - 1);
  for (const std::string& name : names) {
    if (depth == 0 && filter && filter->drop(filter->context, fd, name.c_str())) continue;
    struct stat st;
    if (sys.fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      *bad = name;
      return error_from_errno();
    }
    bool dir = S_ISDIR(st.st_mode);
    bool other = dir && other_mount(w, fd, name.c_str(), st);
    walk_step step = visit(ctx, walk_entry{fd, depth, name.c_str(), st, other, &w});
    if (step == WALK_STOP) return WALK_STOPPED;
    if (step == WALK_ON && dir && !(one_fs && other)) w.stack.back().subdirs.push_back(name);
  }
  return 0;
}

bool same_dir(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the directory a walk stands in afresh from the root, by the names on
// the stack, checking each against what was listed. 0 or an error number.
int walk_reopen(int root_fd, const walk_state& w, int* fd) {
  int cur = sys.openat(root_fd, ".", DIR_FLAGS, 0);
  if (cur < 0) return error_from_errno();
  for (size_t i = 1; i < w.stack.size(); i++) {
    int next = sys.openat(cur, w.stack[i].name.c_str(), DIR_FLAGS | O_NOFOLLOW, 0);
    int rc = next < 0 ? error_from_errno() : 0;
    struct stat st;
    if (!rc && sys.fstat(next, &st) != 0) rc = error_from_errno();
    else if (!rc && !same_dir(st, w.stack[i].st)) rc = ESTALE;  // moved while walked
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

// Opens the subdirectory `name` of cur, never through a symbolic link.
// 0 with *sub open and *st its identity, or an error number.
int open_sub(int cur, const std::string& name, int* sub, struct stat* st) {
  *sub = sys.openat(cur, name.c_str(), DIR_FLAGS | O_NOFOLLOW, 0);
  if (*sub < 0) return error_from_errno();
  if (sys.fstat(*sub, st) == 0) return 0;
  int rc = error_from_errno();
  sys.close(*sub);
  *sub = -1;
  return rc;
}

// Goes from the directory open at *cur (just left, popped off the stack) up
// to its parent, the top of the stack: by "..", unless the tree moved
// meanwhile; then down from the root again. 0 or an error number.
int walk_up(int root_fd, const walk_state& w, int* cur) {
  int up = sys.openat(*cur, "..", DIR_FLAGS, 0);
  struct stat st;
  if (up >= 0 && (sys.fstat(up, &st) != 0 || !same_dir(st, w.stack.back().st))) {
    sys.close(up);
    up = -1;
  }
  if (up < 0)
    if (int rc = walk_reopen(root_fd, w, &up)) return rc;
  sys.close(*cur);
  *cur = up;
  return 0;
}

int walk(walk_state& w, int root_fd, bool one_fs, walk_visit visit, walk_visit after, void* ctx,
         int* cur, std::string* bad, const walk_filter* filter) {
  int rc = walk_list(w, *cur, one_fs, visit, ctx, bad, filter);
  while (rc == 0) {
    walk_level& top = w.stack.back();
    if (top.next < top.subdirs.size()) {
      std::string name = std::move(top.subdirs[top.next++]);
      int sub;
      struct stat st;
      rc = open_sub(*cur, name, &sub, &st);
      if (rc == ENOENT) {  // gone since the listing
        rc = 0;
        continue;
      }
      if (rc) {
        *bad = name;
        break;
      }
      sys.close(*cur);
      *cur = sub;
      w.stack.push_back(walk_level{st, std::move(name), {}, 0});
      rc = walk_list(w, *cur, one_fs, visit, ctx, bad, filter);
      continue;
    }
    if (w.stack.size() == 1) break;
    walk_level done = std::move(w.stack.back());
    w.stack.pop_back();
    if ((rc = walk_up(root_fd, w, cur)) != 0) break;
    if (after) {
      int depth = static_cast<int>(w.stack.size() - 1);
      if (after(ctx, walk_entry{*cur, depth, done.name.c_str(), done.st, false, &w}) ==
          WALK_STOP)
        rc = WALK_STOPPED;
    }
  }
  return rc;
}

}  // namespace

int list_names(int fd, std::vector<std::string>* names) {
  // fdopendir takes its descriptor over; the caller keeps fd.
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
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names->push_back(e->d_name);
  }
  sys.closedir(dir);
  return rc;
}

std::string walk_entry_path(const walk_entry& e, char sep) {
  std::string path = stack_path(*e.at, sep);
  return path.empty() ? e.name : path + sep + e.name;
}

int tree_walk(int root_fd, bool one_fs, walk_visit visit, void* ctx, std::string* where,
              walk_visit after, const walk_filter* filter) {
  if (where) where->clear();
  walk_state w;
  std::string bad;
  int cur = -1;
  int rc;
  try {
    struct stat st;
    if (sys.fstat(root_fd, &st) != 0) return error_from_errno();
    if (int rc = entry_identify(root_fd, "", &w.root)) return rc;
    w.stack.push_back(walk_level{st, "", {}, 0});
    cur = sys.openat(root_fd, ".", DIR_FLAGS, 0);
    rc = cur < 0 ? error_from_errno() : walk(w, root_fd, one_fs, visit, after, ctx, &cur, &bad, filter);
    if (rc > 0 && where) {
      *where = stack_path(w, '/');
      if (!bad.empty()) *where += (where->empty() ? "" : "/") + bad;
    }
  } catch (const std::bad_alloc&) {
    rc = ENOMEM;
  }
  if (cur >= 0) sys.close(cur);
  return rc == WALK_STOPPED ? 0 : rc;
}

}  // namespace pako::platform
