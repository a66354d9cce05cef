#include "platform/log.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "platform/error.h"
#include "platform/sys.h"

namespace pako::platform {
namespace {

bool is_dev_null(const struct stat& st) {
  struct stat null_st;
  return S_ISCHR(st.st_mode) &&
         sys.fstatat(AT_FDCWD, "/dev/null", &null_st, 0) == 0 &&
         S_ISCHR(null_st.st_mode) && st.st_rdev == null_st.st_rdev;
}

// 0 when a file of this kind may be the log, else an error number.
int log_kind(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return st.st_mode & S_IWUSR ? 0 : EACCES;
  if (is_dev_null(st)) return 0;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  return EINVAL;  // fifo, socket, device
}

// The directory a name of dirfd lies in, looked at: 0, or -1 and errno.
int parent_stat(int dirfd, const char* name, struct stat* st) {
  const char* slash = strrchr(name, '/');
  if (!slash) return sys.fstatat(dirfd, ".", st, 0);
  std::string parent(name, slash == name ? 1 : static_cast<size_t>(slash - name));
  return sys.fstatat(dirfd, parent.c_str(), st, 0);
}

}  // namespace

int log_open_at(int dirfd, const char* name, int* handle, const log_place* place) {
  *handle = -1;
  int rc = 0, h = -1;
  struct stat st;
  const bool checked = place && place->refused;
  if (!*name) {
    rc = EISDIR;  // a drive's root
  } else if (sys.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    rc = log_kind(st);  // refused before an open could empty or block on it
  } else if (errno != ENOENT) {
    rc = error_from_errno();
  } else if (checked && parent_stat(dirfd, name, &st) != 0) {
    rc = error_from_errno();  // a new file lies where its directory does
  }
  if (rc == 0 && checked && place->refused(static_cast<uint64_t>(st.st_dev), place->context))
    rc = EXDEV;
  if (rc == 0) {
    // Still non-blocking and not followed: what stands there now may not be
    // what was looked at. Emptied only once it is known to be taken.
    h = sys.openat(dirfd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                   0666);
    if (h < 0) rc = error_from_errno();
  }
  if (rc) return rc;
  int flags;
  if (sys.fstat(h, &st) != 0) rc = error_from_errno();
  else rc = log_kind(st);
  if (rc == 0 && checked && place->refused(static_cast<uint64_t>(st.st_dev), place->context))
    rc = EXDEV;
  if (rc == 0 && S_ISREG(st.st_mode) && sys.ftruncate(h, 0) != 0) rc = error_from_errno();
  if (rc == 0 && ((flags = sys.fcntl(h, F_GETFL, 0)) < 0 ||
                  sys.fcntl(h, F_SETFL, flags & ~O_NONBLOCK) != 0))
    rc = error_from_errno();
  if (rc) {
    sys.close(h);
    return rc;
  }
  *handle = h;
  return 0;
}

int log_write(int h, const char* text, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = sys.write(h, text + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return error_from_errno();
    }
    if (w == 0) return ENOSPC;
    done += static_cast<size_t>(w);
  }
  return 0;
}

int log_sync(int h) {
  struct stat st;
  if (sys.fstat(h, &st) != 0) return error_from_errno();
  if (!S_ISREG(st.st_mode)) return 0;  // /dev/null
  for (;;) {
    if (sys.fsync(h) == 0) return 0;
    if (errno == EINTR) continue;
    // A file system that cannot flush (some network and FUSE ones) loses
    // nothing by it: the lines are written.
    if (errno == EINVAL) return 0;
    return error_from_errno();
  }
}

int handle_id(int h, file_id* id) {
  struct stat st;
  if (sys.fstat(h, &st) != 0) return error_from_errno();
  id->dev = static_cast<uint64_t>(st.st_dev);
  id->ino = static_cast<uint64_t>(st.st_ino);
  return 0;
}

}  // namespace pako::platform
