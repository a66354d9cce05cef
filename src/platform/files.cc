#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/sys.h"

namespace pako::platform {
namespace {

// The folder-volume drive each open handle writes to (0: none). Written at
// create and close by the main thread, read by the writer thread at write;
// atomics keep that free of a data race whatever orders the two.
constexpr int HANDLE_SLOTS = 4096;
std::atomic<uint8_t> handle_drive[HANDLE_SLOTS];
// Bytes of the handle's file already counted on its folder volume: the
// file's size as created (0) and then as its writes made it. Written at
// create by the main thread and by the thread that writes through the
// handle; read by the latter.
std::atomic<uint64_t> handle_size[HANDLE_SLOTS];

int fail(int code) {
  set_last_error(code);
  return -1;
}

int fail_errno() { return fail(error_from_errno()); }

// Opens a resolved name's leaf. On a drive nothing is followed.
int open_leaf(const resolved& r, int flags, mode_t mode) {
  if (r.drive != HOST_DRIVE) flags |= O_NOFOLLOW;
  return sys.openat(r.dirfd, r.leaf.c_str(), flags | O_CLOEXEC | O_NOCTTY,
                    mode);
}

// Looks at what a name names before it is replaced: a read-only file or a
// directory must not be, nor on a drive anything but a plain file. Returns 0
// when it may be created or emptied, else an error number.
int check_replace(const resolved& r) {
  if (r.leaf.empty()) return EACCES;  // the drive's root
  struct stat st;
  int flags = r.drive != HOST_DRIVE ? AT_SYMLINK_NOFOLLOW : 0;
  if (sys.fstatat(r.dirfd, r.leaf.c_str(), &st, flags) != 0)
    return errno == ENOENT ? 0 : error_from_errno();
  if (S_ISDIR(st.st_mode)) return EACCES;
  if (r.drive != HOST_DRIVE && S_ISLNK(st.st_mode)) return ELOOP;
  if (r.drive != HOST_DRIVE && !S_ISREG(st.st_mode)) return EACCES;
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return EACCES;
  return 0;
}

// Opens a name for writing from its start, as create and the log need.
int open_replace(const char* name, int access, uint32_t* drive) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return fail(rc);
  int rc = check_replace(r);
  int h = -1;
  if (rc == 0) {
    // Non-blocking so a fifo without a reader fails instead of hanging.
    h = open_leaf(r, access | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
    if (h < 0) rc = error_from_errno();
  }
  if (drive) *drive = r.drive;
  resolved_close(&r);
  if (rc) return fail(rc);
  return h;
}

bool is_folder_drive(uint32_t drive) {
  if (drive == HOST_DRIVE) return false;
  const drive_info* d = drive_get(drive);
  return d && d->folder;
}

// How many of n bytes at the handle's position still fit on its folder
// volume. Returns 0 with *fit set, or an error number.
int folder_fit(int h, uint32_t drive, uint32_t n, uint32_t* fit) {
  off_t pos = sys.lseek(h, 0, SEEK_CUR);
  if (pos < 0) return error_from_errno();
  const drive_info* d = drive_get(drive);
  if (!d) return EIO;
  uint64_t size = handle_size[h].load(std::memory_order_relaxed);
  uint64_t end = static_cast<uint64_t>(pos) + n;
  uint64_t limit = 0;
  // Kept figures first; when they say no, walk again: space may have been
  // freed by hand since (the user's answer to a full volume).
  for (int pass = 0; pass < 2; pass++) {
    if (pass) folder_forget(drive);
    uint64_t used = 0;
    if (folder_measure(drive, &used, nullptr) != DRIVE_READY) return EIO;
    uint64_t free = used >= d->capacity ? 0 : d->capacity - used;
    // The file may grow to the end of the units it has plus the free ones.
    limit = folder_units(size) + free / FOLDER_UNIT * FOLDER_UNIT;
    if (end <= limit) break;
  }
  if (end <= size || end <= limit) {
    *fit = n;
  } else {
    uint64_t room = limit > static_cast<uint64_t>(pos) ? limit - pos : 0;
    *fit = static_cast<uint32_t>(room < n ? room : n);
  }
  return 0;
}

// Counts what a write added to its folder volume.
void folder_wrote(int h, uint32_t drive) {
  off_t end = sys.lseek(h, 0, SEEK_CUR);
  uint64_t size = handle_size[h].load(std::memory_order_relaxed);
  if (end < 0 || static_cast<uint64_t>(end) <= size) return;
  folder_add(drive, static_cast<int64_t>(folder_units(end) - folder_units(size)));
  handle_size[h].store(static_cast<uint64_t>(end), std::memory_order_relaxed);
}

// What a name on a folder volume takes there now, by the volume's rules
// (0 when it is not there).
uint64_t folder_taken(const resolved& r) {
  struct stat st;
  if (r.leaf.empty() ||
      sys.fstatat(r.dirfd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return 0;
  return S_ISDIR(st.st_mode) ? FOLDER_UNIT
                             : folder_units(static_cast<uint64_t>(st.st_size));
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

int file_open_read(const char* name) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return fail(rc);
  int h = -1, rc = 0;
  if (r.leaf.empty()) {
    rc = EISDIR;
  } else {
    // Non-blocking: a fifo must not hang the load. Regular files read alike.
    h = open_leaf(r, O_RDONLY | O_NONBLOCK, 0);
    if (h < 0) rc = error_from_errno();
  }
  resolved_close(&r);
  if (rc) return fail(rc);
  struct stat st;
  if (sys.fstat(h, &st) != 0) rc = error_from_errno();
  else if (S_ISDIR(st.st_mode)) rc = EISDIR;
  if (rc) {
    sys.close(h);
    return fail(rc);
  }
  if (h < HANDLE_SLOTS) handle_drive[h].store(0, std::memory_order_relaxed);
  return h;
}

int file_create(const char* name) {
  // What an existing file took on a folder volume is freed by the emptying.
  uint64_t before = 0;
  resolved r;
  if (name_resolve(name, &r) == 0) {
    if (is_folder_drive(r.drive)) before = folder_taken(r);
    resolved_close(&r);
  }
  uint32_t drive = HOST_DRIVE;
  int h = open_replace(name, O_WRONLY, &drive);
  if (h < 0) return -1;
  bool folder = is_folder_drive(drive);
  if (folder) folder_add(drive, -static_cast<int64_t>(before));
  if (h >= HANDLE_SLOTS) {
    if (folder) {
      sys.close(h);
      return fail(EMFILE);  // could not account for its writes
    }
    return h;
  }
  handle_drive[h].store(folder ? static_cast<uint8_t>(drive) : 0,
                        std::memory_order_relaxed);
  handle_size[h].store(0, std::memory_order_relaxed);
  return h;
}

int64_t file_length(int h) {
  struct stat st;
  if (sys.fstat(h, &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  return st.st_size;
}

int32_t file_read(int h, void* buf, uint32_t n) {
  if (n > INT32_MAX) n = INT32_MAX;
  for (;;) {
    ssize_t r = sys.read(h, buf, n);
    if (r >= 0) return static_cast<int32_t>(r);
    if (errno != EINTR) return fail_errno();
  }
}

int file_write(int h, const void* buf, uint32_t n, uint32_t* stored) {
  uint32_t done = 0;
  uint32_t fit = n;
  int rc = 0;
  uint32_t drive =
      h >= 0 && h < HANDLE_SLOTS ? handle_drive[h].load(std::memory_order_relaxed) : 0;
  if (drive != 0) rc = folder_fit(h, drive, n, &fit);
  if (rc == 0) rc = write_all(h, static_cast<const char*>(buf), fit, &done);
  if (drive != 0 && done > 0) folder_wrote(h, drive);
  // Send what was written on its way now, so that the flush at the end of
  // the copy waits for the last chunk only, not for the whole file.
  if (done > 0) {
    off_t end = sys.lseek(h, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(done)) sys.start_writeback(h, end - done, done);
  }
  if (rc == 0 && done < n) rc = ENOSPC;
  if (stored) *stored = done;
  return rc ? fail(rc) : 0;
}

int file_eof(int h) {
  struct stat st;
  if (sys.fstat(h, &st) != 0) return fail_errno();
  off_t pos = sys.lseek(h, 0, SEEK_CUR);
  if (pos < 0) return fail_errno();
  return pos >= st.st_size ? 1 : 0;
}

int file_sync(int h) { return sys.fsync(h) == 0 ? 0 : fail_errno(); }

int file_close(int h) {
  if (h >= 0 && h < HANDLE_SLOTS)
    handle_drive[h].store(0, std::memory_order_relaxed);
  return sys.close(h) == 0 ? 0 : fail_errno();
}

int path_delete(const char* name) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return fail(rc);
  int rc = 0;
  struct stat st;
  if (r.leaf.empty()) {
    rc = EISDIR;
  } else if (sys.fstatat(r.dirfd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    rc = error_from_errno();
  } else if (S_ISDIR(st.st_mode)) {
    rc = EISDIR;
  } else if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) {
    rc = EACCES;  // read-only, also for root
  } else if (sys.unlinkat(r.dirfd, r.leaf.c_str(), 0) != 0) {
    rc = error_from_errno();
  } else if (is_folder_drive(r.drive)) {
    folder_add(r.drive, -static_cast<int64_t>(folder_units(static_cast<uint64_t>(st.st_size))));
  }
  resolved_close(&r);
  return rc ? fail(rc) : 0;
}

int path_make_writable(const char* name) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return fail(rc);
  int rc = 0;
  struct stat st;
  if (r.leaf.empty()) {
    rc = EINVAL;
  } else if (sys.fstatat(r.dirfd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    rc = error_from_errno();
  } else if (S_ISLNK(st.st_mode)) {
    rc = ELOOP;
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    rc = EINVAL;
  } else {
    int fd = sys.openat(r.dirfd, r.leaf.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
      rc = error_from_errno();
    } else {
      if (sys.fstat(fd, &st) != 0 ||
          sys.fchmod(fd, (st.st_mode & 07777) | S_IWUSR) != 0)
        rc = error_from_errno();
      sys.close(fd);
    }
  }
  resolved_close(&r);
  return rc ? fail(rc) : 0;
}

int dir_change(const char* name) {
  uint32_t rc = DosSetCurrentDir(name);
  return rc ? fail(static_cast<int>(rc)) : 0;
}

int dir_remove(const char* name) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return fail(rc);
  int rc = 0;
  if (r.leaf.empty()) rc = EBUSY;  // the drive's root stays
  else if (sys.unlinkat(r.dirfd, r.leaf.c_str(), AT_REMOVEDIR) != 0)
    rc = error_from_errno();
  else if (is_folder_drive(r.drive))
    folder_add(r.drive, -static_cast<int64_t>(FOLDER_UNIT));
  resolved_close(&r);
  return rc ? fail(rc) : 0;
}

bool path_exists(const char* name) {
  resolved r;
  if (name_resolve(name, &r) != 0) return false;
  struct stat st;
  bool found = r.leaf.empty() ||
               sys.fstatat(r.dirfd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  resolved_close(&r);
  return found;
}

}  // namespace pako::platform
