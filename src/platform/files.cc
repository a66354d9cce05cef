#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/signals.h"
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
// The offset up to which the handle's file may grow by the last look at its
// folder volume (0: none since create). Only the writing thread uses it.
std::atomic<uint64_t> handle_limit[HANDLE_SLOTS];

// Writes are sent to the medium in whole windows of this many bytes (the
// tail of a file goes with its flush).
constexpr off_t WRITEBACK_WINDOW = 1 << 20;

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
// when it may be created or emptied, else an error number; *mode and *size
// are the existing file's, 0 when there is none.
int check_replace_at(int dirfd, const char* leaf, bool on_drive, mode_t* mode = nullptr,
                     uint64_t* size = nullptr) {
  if (mode) *mode = 0;
  if (size) *size = 0;
  if (!*leaf) return EACCES;  // the drive's root
  struct stat st;
  int flags = on_drive ? AT_SYMLINK_NOFOLLOW : 0;
  if (sys.fstatat(dirfd, leaf, &st, flags) != 0)
    return errno == ENOENT ? 0 : error_from_errno();
  if (S_ISDIR(st.st_mode)) return EACCES;
  if (on_drive && S_ISLNK(st.st_mode)) return ELOOP;
  if (on_drive && !S_ISREG(st.st_mode)) return EACCES;
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return EACCES;
  if (mode) *mode = st.st_mode;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int check_replace(const resolved& r) {
  return check_replace_at(r.dirfd, r.leaf.c_str(), r.drive != HOST_DRIVE);
}

timespec from_statx(const statx_timestamp& t) {
  return timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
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

namespace {

// The identity of dirfd/leaf (leaf "" with AT_EMPTY_PATH: dirfd itself).
// statx where there is one, for the mount id; stat otherwise.
int identify_at(int dirfd, const char* leaf, int flags, file_identity* id) {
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

// The directory a resolved name is to be created in, and its leaf there:
// on a drive the resolved directory (taken over), on the host the path's
// directory part. Returns 0 with *dirfd open, or an error number.
int parent_of(resolved* r, int* dirfd, std::string* leaf) {
  if (r->drive != HOST_DRIVE) {
    *dirfd = r->dirfd;
    r->dirfd = -1;
    *leaf = r->leaf;
    return 0;
  }
  size_t slash = r->leaf.rfind('/');
  std::string dir = ".";
  *leaf = r->leaf;
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : r->leaf.substr(0, slash);
    *leaf = r->leaf.substr(slash + 1);
  }
  *dirfd = sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return *dirfd < 0 ? error_from_errno() : 0;
}

// Numbers the temporaries of this run; main thread only.
unsigned temp_counter = 0;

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
  uint64_t end = static_cast<uint64_t>(pos) + n;
  // The limit stays true while only this file grows: every unit it takes
  // was counted free in it. So a write below it needs no fresh look at the
  // volume, except once a writeback window, so that a volume taken away
  // during a long copy still fails its writes.
  uint64_t known = handle_limit[h].load(std::memory_order_relaxed);
  const uint64_t window = WRITEBACK_WINDOW;
  if (end <= known && static_cast<uint64_t>(pos) / window == end / window) {
    *fit = n;
    return 0;
  }
  const drive_info* d = drive_get(drive);
  if (!d) return EIO;
  uint64_t size = handle_size[h].load(std::memory_order_relaxed);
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
  handle_limit[h].store(limit, std::memory_order_relaxed);
  if (end <= size || end <= limit) {
    *fit = n;
  } else {
    uint64_t room = limit > static_cast<uint64_t>(pos) ? limit - pos : 0;
    *fit = static_cast<uint32_t>(room < n ? room : n);
  }
  return 0;
}

// Counts what a write that ended at `end` added to its folder volume.
void folder_wrote(int h, uint32_t drive, off_t end) {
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

// Notes the drive a handle for writing writes to. Returns 0, or EMFILE
// when a folder volume's writes could not be accounted for.
int account_handle(int h, uint32_t drive) {
  bool folder = is_folder_drive(drive);
  if (h >= HANDLE_SLOTS) return folder ? EMFILE : 0;
  handle_drive[h].store(folder ? static_cast<uint8_t>(drive) : 0,
                        std::memory_order_relaxed);
  handle_size[h].store(0, std::memory_order_relaxed);
  handle_limit[h].store(0, std::memory_order_relaxed);
  return 0;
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
  if (int rc = account_handle(h, drive)) {
    sys.close(h);
    return fail(rc);
  }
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
  // Send what was written on its way a window at a time, so that the flush
  // at the end of the copy waits for the last window only. Per chunk, each
  // small request costs the device a round trip of its own.
  if (done > 0) {
    off_t end = sys.lseek(h, 0, SEEK_CUR);
    if (drive != 0) folder_wrote(h, drive, end);
    if (end >= static_cast<off_t>(done)) {
      off_t from = (end - done) / WRITEBACK_WINDOW * WRITEBACK_WINDOW;
      off_t to = end / WRITEBACK_WINDOW * WRITEBACK_WINDOW;
      if (to > from) sys.start_writeback(h, from, to - from);
    }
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

int entry_delete(int dirfd, const char* name, uint64_t* freed) {
  struct stat st;
  if (sys.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return error_from_errno();
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
    return EACCES;  // read-only, also for root
  if (sys.unlinkat(dirfd, name, 0) != 0) return error_from_errno();
  if (freed) *freed = folder_units(static_cast<uint64_t>(st.st_size));
  return 0;
}

int entry_delete_link(int dirfd, const char* name, uint64_t* freed) {
  struct stat st;
  if (sys.fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return error_from_errno();
  if (!S_ISREG(st.st_mode) || st.st_nlink < 2) return EMLINK;
  if (sys.unlinkat(dirfd, name, 0) != 0) return error_from_errno();
  if (freed) *freed = folder_units(static_cast<uint64_t>(st.st_size));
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

namespace {

// Deletes a resolved entry as path_delete does. Returns 0 or an error number.
int delete_entry(const resolved& r) {
  if (r.leaf.empty()) return EISDIR;
  uint64_t freed = 0;
  int rc = entry_delete(r.dirfd, r.leaf.c_str(), &freed);
  if (rc == 0 && is_folder_drive(r.drive)) folder_add(r.drive, -static_cast<int64_t>(freed));
  return rc;
}

}  // namespace

int path_delete(const char* name) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return fail(rc);
  int rc = delete_entry(r);
  resolved_close(&r);
  return rc ? fail(rc) : 0;
}

int path_delete_unchanged(const char* name, const file_identity& expected) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return fail(rc);
  file_identity now;
  int flags = r.drive != HOST_DRIVE ? AT_SYMLINK_NOFOLLOW : 0;
  int rc = r.leaf.empty() ? EISDIR : identify_at(r.dirfd, r.leaf.c_str(), flags, &now);
  if (rc == 0 && !same_state(now, expected)) rc = ESTALE;
  if (rc == 0) rc = delete_entry(r);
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

int entry_identify(int dirfd, const char* name, file_identity* id) {
  return identify_at(dirfd, name, AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH), id);
}

int file_identify(int h, file_identity* id) {
  int rc = identify_at(h, "", AT_EMPTY_PATH, id);
  return rc ? fail(rc) : 0;
}

int path_identify(const char* name, file_identity* id) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return fail(rc);
  int rc;
  if (r.leaf.empty()) rc = identify_at(r.dirfd, "", AT_EMPTY_PATH, id);
  else rc = identify_at(r.dirfd, r.leaf.c_str(),
                        r.drive != HOST_DRIVE ? AT_SYMLINK_NOFOLLOW : 0, id);
  resolved_close(&r);
  return rc ? fail(rc) : 0;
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

bool is_temporary_name(const char* name) {
  static const char PREFIX[] = ".pako-";
  if (strncmp(name, PREFIX, sizeof PREFIX - 1) != 0) return false;
  const char* p = name + sizeof PREFIX - 1;
  for (int part = 0; part < 2; part++) {
    const char* digits = p;
    while (*p >= '0' && *p <= '9') p++;
    if (p == digits) return false;
    if (part == 0 && *p++ != '-') return false;
  }
  return *p == '\0';
}

namespace {

// Removes a left-over temporary; *size is what it held.
bool remove_left_over(int dirfd, const char* name, uint64_t* size) {
  if (!is_temporary_name(name)) return false;
  int fd = sys.openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st;
  // Its writer holds the lock until the rename; a run that died let go.
  bool gone = sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              sys.flock(fd, LOCK_EX | LOCK_NB) == 0 && sys.unlinkat(dirfd, name, 0) == 0;
  sys.close(fd);
  if (gone) *size = static_cast<uint64_t>(st.st_size);
  return gone;
}

}  // namespace

bool temporary_remove_left_over(int dirfd, const char* name) {
  uint64_t size;
  return remove_left_over(dirfd, name, &size);
}

int temporaries_sweep(const char* dir_name) {
  resolved r;
  if (int rc = name_resolve(dir_name, &r)) return fail(rc);
  int fd = r.dirfd;
  if (!r.leaf.empty()) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (r.drive != HOST_DRIVE ? O_NOFOLLOW : 0);
    fd = sys.openat(r.dirfd, r.leaf.c_str(), flags, 0);
    int rc = fd < 0 ? error_from_errno() : 0;
    resolved_close(&r);
    if (rc) return fail(rc);
  } else if (r.drive == HOST_DRIVE) {
    return fail(EINVAL);
  } else {
    r.dirfd = -1;  // taken over
  }
  DIR* dir = sys.fdopendir(fd);
  if (!dir) {
    int rc = error_from_errno();
    sys.close(fd);
    return fail(rc);
  }
  int removed = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = sys.readdir(dir);
    if (!e) break;
    uint64_t size;
    if (!remove_left_over(dirfd(dir), e->d_name, &size)) continue;
    removed++;
    if (is_folder_drive(r.drive))
      folder_add(r.drive, -static_cast<int64_t>(folder_units(size)));
  }
  sys.closedir(dir);
  return removed;
}

int temp_create(const char* name, temp_file* t) {
  *t = temp_file{};
  resolved r;
  if (int rc = name_resolve(name, &r)) return fail(rc);
  uint32_t drive = r.drive;
  int dirfd = -1;
  std::string leaf;
  int rc = parent_of(&r, &dirfd, &leaf);
  resolved_close(&r);
  if (rc) return fail(rc);
  mode_t old_mode = 0;
  rc = check_replace_at(dirfd, leaf.c_str(), drive != HOST_DRIVE, &old_mode);
  long pid = sys.getpid();
  int fd = -1;
  for (int tries = 0; rc == 0 && fd < 0; tries++) {
    snprintf(t->name, sizeof t->name, ".pako-%ld-%u", pid > 0 ? pid : 0L, ++temp_counter);
    // Known to the handler before it exists: no moment leaves it behind.
    signals_set_temporary(dirfd, t->name);
    fd = sys.openat(dirfd, t->name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0 && (errno != EEXIST || tries == 100)) rc = error_from_errno();
    if (fd < 0) signals_set_temporary(-1, nullptr);  // someone else's name
  }
  if (fd >= 0) {
    // Marks it as in use for a sweep by another run; without locks it could
    // only be taken for a left-over by a run sharing the directory.
    sys.flock(fd, LOCK_EX | LOCK_NB);
    if (old_mode) sys.fchmod(fd, old_mode & 0777);
    rc = account_handle(fd, drive);
  }
  if (fd < 0) {
    signals_set_temporary(-1, nullptr);
    t->name[0] = '\0';  // never ours: nothing to unlink
  }
  t->fd = fd;
  t->dirfd = dirfd;
  t->leaf = leaf;
  t->drive = drive;
  if (rc) {
    temp_discard(t);
    return fail(rc);
  }
  return 0;
}

int temp_commit(temp_file* t, file_identity* made) {
  int rc = 0;
  if (sys.fsync(t->fd) != 0) rc = error_from_errno();
  if (rc == 0 && identify_at(t->fd, "", AT_EMPTY_PATH, made) != 0) *made = file_identity{};
  // A failed close may be the last word on a write that did not arrive.
  if (rc == 0) {
    int fd = t->fd;
    t->fd = -1;
    if (file_close(fd) != 0) rc = last_error();
  }
  mode_t replaced = 0;
  uint64_t replaced_size = 0;
  if (rc == 0)
    rc = check_replace_at(t->dirfd, t->leaf.c_str(), t->drive != HOST_DRIVE, &replaced,
                          &replaced_size);
  if (rc == 0 && sys.renameat(t->dirfd, t->name, t->dirfd, t->leaf.c_str()) != 0)
    rc = error_from_errno();
  if (rc) {
    temp_discard(t);
    return fail(rc);
  }
  if (replaced && is_folder_drive(t->drive))
    folder_add(t->drive, -static_cast<int64_t>(folder_units(replaced_size)));
  signals_set_temporary(-1, nullptr);
  // The rename is on the medium only once its directory is.
  if (sys.fsync(t->dirfd) != 0) rc = error_from_errno();
  sys.close(t->dirfd);
  *t = temp_file{};
  return rc ? fail(rc) : 0;
}

void temp_discard(temp_file* t) {
  if (t->name[0]) {
    struct stat st;
    bool known = sys.fstatat(t->dirfd, t->name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (sys.unlinkat(t->dirfd, t->name, 0) == 0 && known && is_folder_drive(t->drive))
      folder_add(t->drive, -static_cast<int64_t>(folder_units(static_cast<uint64_t>(st.st_size))));
    signals_set_temporary(-1, nullptr);
  }
  if (t->fd >= 0) file_close(t->fd);
  if (t->dirfd >= 0) sys.close(t->dirfd);
  *t = temp_file{};
}

}  // namespace pako::platform
