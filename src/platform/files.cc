#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/sys.h"

namespace pako::platform {
namespace {

// Looks at what a name names before it is replaced: a read-only file or a
// directory must not be, nor on a drive anything but a plain file. Returns 0
// when it may be created or emptied, else an error number.
int check_replace_at(int dirfd, const char* leaf, bool on_drive) {
  if (!*leaf) return EACCES;  // the drive's root
  struct stat st;
  int flags = on_drive ? AT_SYMLINK_NOFOLLOW : 0;
  if (sys.fstatat(dirfd, leaf, &st, flags) != 0)
    return errno == ENOENT ? 0 : error_from_errno();
  if (S_ISDIR(st.st_mode)) return EACCES;
  if (on_drive && S_ISLNK(st.st_mode)) return ELOOP;
  if (on_drive && !S_ISREG(st.st_mode)) return EACCES;
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return EACCES;
  return 0;
}

timespec from_statx(const statx_timestamp& t) {
  return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

// The identity of dirfd/leaf (leaf "" with AT_EMPTY_PATH: dirfd itself).
// statx where there is one, for the mount id; stat otherwise.
int identify_flags(int dirfd, const char* leaf, int flags, file_identity* id) {
  *id = file_identity{};
  struct statx sx;
  if (sys.statx(dirfd, leaf, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0) {
    id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id->ino = sx.stx_ino;
    id->mount_id = sx.stx_mask & STATX_MNT_ID ? sx.stx_mnt_id : 0;
    id->size = static_cast<int64_t>(sx.stx_size);
    id->mtime = from_statx(sx.stx_mtime);
    id->ctime = from_statx(sx.stx_ctime);
    id->mode = sx.stx_mode;
    return 0;
  }
  if (errno != ENOSYS) return error_from_errno();
  struct stat st;
  int rc = *leaf ? sys.fstatat(dirfd, leaf, &st, flags) : sys.fstat(dirfd, &st);
  if (rc != 0) return error_from_errno();
  *id = identity_of(st);
  return 0;
}

// Writes all n bytes, over short writes. Returns 0, or an error number with
// *done what was written.
int write_all(int h, const char* p, uint32_t n, uint32_t* done) {
  while (*done < n) {
    ssize_t w = sys.write(h, p + *done, n - *done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return error_from_errno();
    }
    if (w == 0) return ENOSPC;
    *done += static_cast<uint32_t>(w);
  }
  return 0;
}

}  // namespace

file_identity identity_of(const struct stat& st) {
  file_identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  id.mode = st.st_mode;
  return id;
}

int check_replace_seen(const file_identity& seen) {
  if (seen.ino == 0) return 0;
  if (S_ISDIR(seen.mode)) return EACCES;
  if (S_ISLNK(seen.mode)) return ELOOP;
  if (!S_ISREG(seen.mode)) return EACCES;
  return seen.mode & S_IWUSR ? 0 : EACCES;
}

int file_open_read_at(int dirfd, const char* name, bool follow, int* h, file_identity* id) {
  *h = -1;
  if (!*name) return EISDIR;  // a drive's root
  // Non-blocking: a fifo must not hang the load. Regular files read alike.
  int fd = sys.openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                       (follow ? 0 : O_NOFOLLOW), 0);
  if (fd < 0) return error_from_errno();
  // One look at what was opened: its kind, and who it is.
  file_identity seen;
  int rc = identify_flags(fd, "", AT_EMPTY_PATH, &seen);
  if (rc == 0 && S_ISDIR(seen.mode)) rc = EISDIR;
  if (rc) {
    sys.close(fd);
    return rc;
  }
  if (id) *id = seen;
  *h = fd;
  return 0;
}

int file_create_at(int dirfd, const char* name, bool on_drive, int* h) {
  *h = -1;
  int rc = check_replace_at(dirfd, name, on_drive);
  if (rc) return rc;
  // Non-blocking so a fifo without a reader fails instead of hanging.
  *h = sys.openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY |
                                   (on_drive ? O_NOFOLLOW : 0), 0666);
  return *h < 0 ? error_from_errno() : 0;
}

int file_length(int h, int64_t* length) {
  struct stat st;
  if (sys.fstat(h, &st) != 0) return error_from_errno();
  if (!S_ISREG(st.st_mode)) return EINVAL;
  *length = st.st_size;
  return 0;
}

int file_read(int h, void* buf, uint32_t n, uint32_t* got) {
  *got = 0;
  if (n > INT32_MAX) n = INT32_MAX;
  for (;;) {
    ssize_t r = sys.read(h, buf, n);
    if (r >= 0) {
      *got = static_cast<uint32_t>(r);
      return 0;
    }
    if (errno != EINTR) return error_from_errno();
  }
}

int file_write(int h, const void* buf, uint32_t n, uint32_t* stored) {
  uint32_t done = 0;
  int rc = write_all(h, static_cast<const char*>(buf), n, &done);
  if (stored) *stored = done;
  return rc;
}

int file_sync(int h) { return sys.fsync(h) == 0 ? 0 : error_from_errno(); }

int file_close(int h) { return sys.close(h) == 0 ? 0 : error_from_errno(); }

int entry_delete(int dirfd, const char* name, struct stat* deleted) {
  struct stat st;
  if (sys.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return error_from_errno();
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
    return EACCES;  // read-only, also for root
  if (sys.unlinkat(dirfd, name, 0) != 0) return error_from_errno();
  if (deleted) *deleted = st;
  return 0;
}

int entry_delete_link(int dirfd, const char* name) {
  struct stat st;
  if (sys.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return error_from_errno();
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return EMLINK;
  if (sys.unlinkat(dirfd, name, 0) != 0) return error_from_errno();
  return 0;
}

int entry_make_writable(int dirfd, const char* name) {
  struct stat st;
  if (sys.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return error_from_errno();
  if (S_ISLNK(st.st_mode)) return ELOOP;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return EINVAL;
  int fd = sys.openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return error_from_errno();
  int rc = 0;
  if (sys.fstat(fd, &st) != 0) rc = error_from_errno();
  else if (S_ISREG(st.st_mode) && st.st_nlink > 1) rc = EMLINK;  // not ours alone
  else if (sys.fchmod(fd, (st.st_mode & 07777) | S_IWUSR) != 0) rc = error_from_errno();
  sys.close(fd);
  return rc;
}

int entry_remove_dir(int dirfd, const char* name) {
  return sys.unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : error_from_errno();
}

int entry_identify(int dirfd, const char* name, file_identity* id) {
  return identify_at(dirfd, name, false, id);
}

bool error_means_unusable(int error) {
  switch (error) {
    case ENOENT: case ENOTDIR: case EISDIR: case EACCES: case EPERM: case ELOOP:
    case ENAMETOOLONG: case EINVAL: case ENXIO: case ENODEV: case EOVERFLOW:
      return true;
    default:
      return false;
  }
}

bool error_is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

int file_identify(int h, file_identity* id) {
  return identify_flags(h, "", AT_EMPTY_PATH, id);
}

int identify_at(int dirfd, const char* name, bool follow, file_identity* id) {
  int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (*name ? 0 : AT_EMPTY_PATH);
  return identify_flags(dirfd, name, flags, id);
}

bool same_file(const file_identity& a, const file_identity& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

bool same_state(const file_identity& a, const file_identity& b) {
  return same_file(a, b) && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
         a.ctime.tv_nsec == b.ctime.tv_nsec;
}

bool same_mount(const file_identity& a, const file_identity& b) {
  return a.dev == b.dev && (a.mount_id == 0 || b.mount_id == 0 || a.mount_id == b.mount_id);
}

}  // namespace pako::platform
