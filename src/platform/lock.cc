#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace pako::platform {
namespace {

// Opens and flocks that lose to a removal or replacement of the file
// between the two are tried again this often.
constexpr int TRIES = 8;
// How long a holder may take to write its pid after it got the lock.
constexpr int PID_WAITS = 20;
constexpr long PID_WAIT_NS = 5 * 1000 * 1000;

// The lock this process holds. Main thread writes it once, before the
// writer thread exists; lock_release reads it on whichever thread ends the
// process.
struct held_record {
  int dirfd = -1;
  char name[64] = {};
  std::atomic<bool> held{false};
};
held_record held;

uint64_t fnv1a(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::vector<std::string> lock_dirs() {
  // PAKO_LOCK_DIR alone when set: a system whose lock directory is
  // elsewhere, and tests that must leave nothing behind in the system's.
  if (const char* own = lock_dir_own()) return {own};
  std::vector<std::string> dirs = {"/run/lock"};
  const char* runtime = env_get("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') dirs.push_back(runtime);
  const char* tmp = env_get("TMPDIR");
  dirs.push_back(tmp && tmp[0] == '/' ? tmp : "/tmp");
  return dirs;
}

// Opens the lock file in dirfd, making it when it is not there: a plain
// file with this one name, never through a link, never blocking. Another
// user's lock file may be read-only to us: flock needs no write access.
// Returns the handle, or -1 with *error set.
int open_lock_file(int dirfd, const char* name, bool* writable, int* error) {
  const int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  *writable = true;
  int fd = sys.openat(dirfd, name, O_RDWR | O_CREAT | flags, 0644);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    *writable = false;
    fd = sys.openat(dirfd, name, O_RDONLY | flags, 0);
  }
  if (fd < 0) {
    *error = error_from_errno();
    return -1;
  }
  struct stat st;
  if (sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    *error = EEXIST;  // something else stands under the lock's name
    sys.close(fd);
    return -1;
  }
  return fd;
}

// Whether the name still leads to the file that was opened and locked.
bool still_there(int dirfd, const char* name, int fd) {
  struct stat named, opened;
  return sys.fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         sys.fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

void write_pid(int fd) {
  char text[16];
  int n = snprintf(text, sizeof text, "%10d\n", static_cast<int>(sys.getpid()));
  if (sys.lseek(fd, 0, SEEK_SET) == 0) sys.write(fd, text, static_cast<size_t>(n));
}

// The pid in a lock file, waiting a little for a holder that has the lock
// but has not written it yet; 0 when there is none.
int read_pid(int fd) {
  for (int i = 0; i < PID_WAITS; i++) {
    char text[16] = {};
    if (sys.lseek(fd, 0, SEEK_SET) == 0 && sys.read(fd, text, sizeof text - 1) > 0) {
      long pid = strtol(text, nullptr, 10);
      if (pid > 0 && pid <= INT_MAX) return static_cast<int>(pid);
    }
    timespec pause{0, PID_WAIT_NS};
    sys.nanosleep(&pause, nullptr);
  }
  return 0;
}

// Takes the lock in one directory. 0, EWOULDBLOCK (with *holder), or why
// this directory would not do.
int take_in(int dirfd, const char* name, int* holder) {
  int error = 0;
  for (int t = 0; t < TRIES; t++) {
    bool writable;
    int fd = open_lock_file(dirfd, name, &writable, &error);
    if (fd < 0) return error;
    if (sys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error = errno == EWOULDBLOCK ? EWOULDBLOCK : error_from_errno();
      if (error == EWOULDBLOCK) *holder = read_pid(fd);
      sys.close(fd);
      if (error == EINTR) continue;
      return error;
    }
    // A run that ended removed the name between our open and our flock (and
    // another may have made a new file under it): the lock must be on what
    // the name leads to now.
    if (!still_there(dirfd, name, fd)) {
      sys.close(fd);
      error = EAGAIN;
      continue;
    }
    if (writable) write_pid(fd);
    // The handle stays open, and the lock held, until the process ends.
    return 0;
  }
  return error;
}

}  // namespace

const char* lock_dir_own() {
  const char* own = env_get("PAKO_LOCK_DIR");
  return own && own[0] ? own : nullptr;
}

int lock_take(const std::string& key, int* holder) {
  *holder = 0;
  // Relative to each run's own directory, two runs would not meet.
  const char* own = lock_dir_own();
  if (own && own[0] != '/') return EINVAL;
  char name[sizeof held.name];
  snprintf(name, sizeof name, "pako-%016llx.lock",
           static_cast<unsigned long long>(fnv1a(key)));
  int error = ENOENT;
  for (const std::string& dir : lock_dirs()) {
    int dirfd = sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirfd < 0) {
      error = error_from_errno();
      continue;
    }
    error = take_in(dirfd, name, holder);
    if (error == 0) {
      held.dirfd = dirfd;
      memcpy(held.name, name, sizeof name);
      held.held.store(true);
      return 0;
    }
    sys.close(dirfd);
    if (error == EWOULDBLOCK) return error;
  }
  return error;
}

void lock_release() {
  if (held.held.exchange(false)) sys.unlinkat(held.dirfd, held.name, 0);
}

}  // namespace pako::platform
