#include "volume/lock_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/console.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace pako::volume {

using platform::con_printf;
using platform::env_get;
using platform::error_from_errno;
using platform::sys;

namespace {

// Opens and flocks that lose to a removal or replacement of the file
// between the two are tried again this often.
constexpr int TRIES = 8;
// How long a holder may take to write its pid after it got the lock.
constexpr int PID_WAITS = 20;
constexpr long PID_WAIT_NS = 5 * 1000 * 1000;

constexpr int SLOTS = 8;
struct held_slot {
  int fd = -1;
  bool shared = false;
  char name[64] = {};
  std::atomic<bool> held{false};
};

// The volume locks' slots (-1: none) and their keys.
struct volume_record {
  int own = -1, fs = -1;
  std::string own_key, fs_key;
};

// The locks this process holds: the drive's place for the whole run, and
// the volume in the drive (with, for a folder volume, its file system,
// shared) while it is there, all in one directory, chosen at the first lock
// and then kept. The main thread writes them (the writer thread never takes
// a lock). Process-wide: the exit path, on whichever thread ends the
// process, removes the lock files.
struct lock_record {
  held_slot slots[SLOTS];
  int dirfd = -1;         // the place of the locks
  bool per_user = false;  // a place other users' runs do not look in
  bool cleanup = false;   // lock_release registered with proc_exit
  volume_record volume;
};
lock_record locks;

uint64_t fnv1a(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct lock_dir {
  std::string path;
  bool per_user;
};

// The shared directory in /tmp, for a system without /run/lock: made for
// every user (sticky, world-writable), never through a link, and taken only
// while it is still so and belongs to root or to this user (no one else
// could then remove the locks in it).
constexpr char SHARED_DIR[] = "/tmp/pako-locks";

int open_shared_dir() {
  sys.mkdirat(AT_FDCWD, SHARED_DIR, 01777);
  int fd = sys.openat(AT_FDCWD, SHARED_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  bool ours = sys.fstat(fd, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid());
  // The umask took bits off when it was made.
  if (ours && st.st_uid == geteuid() && (st.st_mode & 07777) != 01777) {
    sys.fchmod(fd, 01777);
    ours = sys.fstat(fd, &st) == 0;
  }
  if (!ours || (st.st_mode & 07777) != 01777) {
    sys.close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Where lock files may lie, in order: one place for every user first, so
// that two users' runs on one volume meet; a place of this user's own only
// when there is none.
std::vector<lock_dir> lock_dirs() {
  // PAKO_LOCK_DIR alone when set: a system whose lock directory is
  // elsewhere, and tests that must leave nothing behind in the system's.
  if (const char* own = lock_dir_own()) return {{own, false}};
  std::vector<lock_dir> dirs = {{"/run/lock", false}, {SHARED_DIR, false}};
  const char* runtime = env_get("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') dirs.push_back({runtime, true});
  const char* tmp = env_get("TMPDIR");
  if (tmp && tmp[0] == '/') dirs.push_back({tmp, true});
  return dirs;
}

int open_lock_dir(const std::string& path) {
  if (path == SHARED_DIR) return open_shared_dir();
  return sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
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
  bool looked = sys.fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    // Removed since it was opened (a run that ended, the last to share
    // it): another look finds it gone or made anew. Anything else stands
    // under the lock's name where no lock file should.
    *error = looked && S_ISREG(st.st_mode) && st.st_nlink == 0 ? EAGAIN : EEXIST;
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

// Takes the lock in one directory, exclusive or shared. The handle, or -1
// with *error EWOULDBLOCK (and *holder) or why this directory would not do.
int take_in(int dirfd, const char* name, bool shared, int* holder, int* error) {
  for (int t = 0; t < TRIES; t++) {
    bool writable;
    int fd = open_lock_file(dirfd, name, &writable, error);
    if (fd < 0 && *error == EAGAIN) continue;
    if (fd < 0) return -1;
    if (sys.flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      *error = errno == EWOULDBLOCK ? EWOULDBLOCK : error_from_errno();
      if (*error == EWOULDBLOCK) *holder = read_pid(fd);
      sys.close(fd);
      if (*error == EINTR) continue;
      return -1;
    }
    // A run that ended removed the name between our open and our flock (and
    // another may have made a new file under it): the lock must be on what
    // the name leads to now.
    if (!still_there(dirfd, name, fd)) {
      sys.close(fd);
      *error = EAGAIN;
      continue;
    }
    if (writable) write_pid(fd);
    return fd;
  }
  return -1;
}

void name_of(const std::string& key, char (&name)[sizeof held_slot::name]) {
  snprintf(name, sizeof name, "pako-%016llx.lock",
           static_cast<unsigned long long>(fnv1a(key)));
}

// Takes a lock into a free slot. The slot, or -1 with *error as lock_take.
int take_slot(const std::string& key, bool shared, int* holder, int* error) {
  *holder = 0;
  int slot = 0;
  while (slot < SLOTS && locks.slots[slot].held.load()) slot++;
  if (slot == SLOTS) return *error = ENOLCK, -1;
  char name[sizeof held_slot::name];
  name_of(key, name);
  std::vector<lock_dir> dirs;
  if (locks.dirfd < 0) dirs = lock_dirs();
  else dirs = {{"", locks.per_user}};
  *error = ENOENT;
  for (const lock_dir& dir : dirs) {
    int dirfd = locks.dirfd >= 0 ? locks.dirfd : open_lock_dir(dir.path);
    if (dirfd < 0) {
      *error = error_from_errno();
      continue;
    }
    int fd = take_in(dirfd, name, shared, holder, error);
    // The place of the first lock, taken or held by another, is the place
    // of every lock of the run.
    if (locks.dirfd < 0 && (fd >= 0 || *error == EWOULDBLOCK)) {
      locks.dirfd = dirfd;
      locks.per_user = dir.per_user;
      if (dir.per_user)
        con_printf("PAKO keeps its drive locks in %s: runs of other users do not see them.\n",
                   dir.path.c_str());
    } else if (dirfd != locks.dirfd) {
      sys.close(dirfd);
    }
    if (fd >= 0) {
      if (!locks.cleanup) platform::proc_at_exit(lock_release);  // no lock file left behind
      locks.cleanup = true;
      held_slot& h = locks.slots[slot];
      h.fd = fd;
      h.shared = shared;
      memcpy(h.name, name, sizeof name);
      h.held.store(true);
      return slot;
    }
    if (*error == EWOULDBLOCK || locks.dirfd >= 0) return -1;
  }
  return -1;
}

// Gives a lock up, removing its file unless another run shares it.
void release_slot(int slot) {
  held_slot& h = locks.slots[slot];
  if (!h.held.exchange(false)) return;
  // A shared lock's file stays for the next run: telling whether this run
  // is its last holder would take converting the lock to an exclusive one,
  // which for that moment makes a run starting beside it find the file
  // system in use.
  if (!h.shared) sys.unlinkat(locks.dirfd, h.name, 0);
  sys.close(h.fd);
}

void release_volume() {
  if (locks.volume.own >= 0) release_slot(locks.volume.own);
  if (locks.volume.fs >= 0) release_slot(locks.volume.fs);
  locks.volume = volume_record{};
}

}  // namespace

std::vector<std::string> lock_directories() {
  std::vector<std::string> paths;
  for (const lock_dir& d : lock_dirs()) paths.push_back(d.path);
  return paths;
}

int lock_held_dir() { return locks.dirfd; }

const char* lock_dir_own() {
  const char* own = env_get("PAKO_LOCK_DIR");
  return own && own[0] ? own : nullptr;
}

int lock_take(const std::string& key, int* holder) {
  *holder = 0;
  // Relative to each run's own directory, two runs would not meet.
  const char* own = lock_dir_own();
  if (own && own[0] != '/') return EINVAL;
  int error = 0;
  return take_slot(key, false, holder, &error) >= 0 ? 0 : error;
}

int lock_volume(const std::string& key, const std::string& shared_key, int* holder) {
  *holder = 0;
  const volume_record& held = locks.volume;
  if (held.own >= 0 && key == held.own_key && shared_key == held.fs_key) return 0;
  // The volume that was in the drive has gone: its lock goes with it.
  release_volume();
  int error = 0;
  if (!shared_key.empty()) {
    locks.volume.fs = take_slot(shared_key, true, holder, &error);
    if (locks.volume.fs < 0) return error;
  }
  locks.volume.own = take_slot(key, false, holder, &error);
  if (locks.volume.own < 0) {
    release_volume();
    return error;
  }
  locks.volume.own_key = key;
  locks.volume.fs_key = shared_key;
  return 0;
}

void lock_release() {
  for (int slot = 0; slot < SLOTS; slot++) release_slot(slot);
  locks.volume.own = locks.volume.fs = -1;
  // The next lock (a test's) chooses its place afresh.
  if (locks.dirfd >= 0) sys.close(locks.dirfd);
  locks.dirfd = -1;
}

}  // namespace pako::volume
