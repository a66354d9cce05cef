#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/mount_table.h"
#include "platform/signals.h"
#include "platform/sys.h"
#include "platform/temp_record.h"

namespace pako::platform {
namespace {


// Opens a resolved name's leaf. On a drive nothing is followed.
int open_leaf(const resolved& r, int flags, mode_t mode) {
  if (r.vol) flags |= O_NOFOLLOW;
  return sys.openat(r.dirfd, r.leaf.c_str(), flags | O_CLOEXEC | O_NOCTTY,
                    mode);
}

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

// The same for an entry on a drive as one look found it (ino 0: absent).
int check_replace_seen(const file_identity& seen) {
  if (seen.ino == 0) return 0;
  if (S_ISDIR(seen.mode)) return EACCES;
  if (S_ISLNK(seen.mode)) return ELOOP;
  if (!S_ISREG(seen.mode)) return EACCES;
  return seen.mode & S_IWUSR ? 0 : EACCES;
}

int check_replace(const resolved& r) {
  return check_replace_at(r.dirfd, r.leaf.c_str(), r.vol != nullptr);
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

// Numbers the temporaries of this run; main thread only.
unsigned temp_counter = 0;

// This process's number, asked once: it names every temporary.
long own_pid() {
  static const long pid = sys.getpid();
  return pid;
}

// Opens a name for writing from its start, as create needs.
int open_replace(const char* name, int access, int* h) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return rc;
  int rc = check_replace(r);
  if (rc == 0) {
    // Non-blocking so a fifo without a reader fails instead of hanging.
    *h = open_leaf(r, access | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
    if (*h < 0) rc = error_from_errno();
  }
  resolved_close(&r);
  return rc;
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

// A name on a drive that went: its volume counts it as freed.
void note_removed(const resolved& r, const struct stat& st) {
  if (r.vol) r.vol->note_removed(st);
}

}  // namespace

int file_open_read(const char* name, int* h, file_identity* id) {
  *h = -1;
  resolved r;
  if (int rc = name_resolve(name, &r)) return rc;
  int fd = -1, rc = 0;
  if (r.leaf.empty()) {
    rc = EISDIR;
  } else {
    // Non-blocking: a fifo must not hang the load. Regular files read alike.
    fd = open_leaf(r, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) rc = error_from_errno();
  }
  resolved_close(&r);
  if (rc) return rc;
  // One look at what was opened: its kind, and who it is.
  file_identity seen;
  rc = identify_at(fd, "", AT_EMPTY_PATH, &seen);
  if (rc == 0 && S_ISDIR(seen.mode)) rc = EISDIR;
  if (rc) {
    sys.close(fd);
    return rc;
  }
  if (id) *id = seen;
  *h = fd;
  return 0;
}

int file_create(const char* name, int* h) {
  *h = -1;
  return open_replace(name, O_WRONLY, h);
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
  return identify_at(dirfd, name, AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH), id);
}

namespace {

// Deletes a resolved entry as path_delete does. Returns 0 or an error number.
int delete_entry(const resolved& r) {
  if (r.leaf.empty()) return EISDIR;
  struct stat st;
  int rc = entry_delete(r.dirfd, r.leaf.c_str(), &st);
  if (rc == 0) note_removed(r, st);
  return rc;
}

}  // namespace

int path_delete(const char* name) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return rc;
  int rc = delete_entry(r);
  resolved_close(&r);
  return rc;
}

namespace {

// Opens the directory a name lies in, never through a symbolic link: on a
// drive as name_resolve does; on the host one component at a time from
// "/" or from the current directory, each with O_NOFOLLOW (ELOOP where a
// link stands), so that what is checked there and what is unlinked there
// is one directory whatever is renamed meanwhile. *r as name_resolve's,
// its dirfd always the caller's to close.
int resolve_parent_nofollow(const char* name, resolved* r) {
  if (int rc = name_resolve(name, r)) return rc;
  if (r->vol) return 0;
  std::string path = r->leaf;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  r->leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  r->dirfd = -1;
  return open_nofollow(dir, &r->dirfd);
}

}  // namespace

int path_delete_unchanged(const char* name, const file_identity& expected) {
  resolved r;
  if (int rc = resolve_parent_nofollow(name, &r)) return rc;
  int rc = 0;
  struct stat st;
  const char* leaf = r.leaf.c_str();
  if (!*leaf) rc = EISDIR;
  // The entry as it stands now, in the directory it is unlinked from. A
  // host name's last part may be a link: it is checked by what it names
  // and goes itself, as path_delete does.
  else if (sys.fstatat(r.dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) rc = error_from_errno();
  struct stat named = st;
  if (rc == 0 && !r.vol && S_ISLNK(st.st_mode) && sys.fstatat(r.dirfd, leaf, &named, 0) != 0)
    rc = error_from_errno();
  if (rc == 0 && !same_state(identity_of(named), expected)) rc = ESTALE;
  if (rc == 0 && S_ISDIR(st.st_mode)) rc = EISDIR;
  if (rc == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) rc = EACCES;
  // Between that look and the unlink only whoever may change this one
  // directory can put another file under the name.
  if (rc == 0 && sys.unlinkat(r.dirfd, leaf, 0) != 0) rc = error_from_errno();
  if (rc == 0) note_removed(r, st);
  resolved_close(&r);
  return rc;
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

bool path_exists(const char* name) {
  resolved r;
  if (name_resolve(name, &r) != 0) return false;
  struct stat st;
  bool found = r.leaf.empty() ||
               sys.fstatat(r.dirfd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  resolved_close(&r);
  return found;
}

int file_identify(int h, file_identity* id) { return identify_at(h, "", AT_EMPTY_PATH, id); }

int path_identify(const char* name, file_identity* id) {
  resolved r;
  if (int rc = name_resolve(name, &r)) return rc;
  int rc;
  if (r.leaf.empty()) rc = identify_at(r.dirfd, "", AT_EMPTY_PATH, id);
  else rc = identify_at(r.dirfd, r.leaf.c_str(),
                        r.vol ? AT_SYMLINK_NOFOLLOW : 0, id);
  resolved_close(&r);
  return rc;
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
  // The destination's name may follow, after a "~".
  return *p == '\0' || *p == '~';
}

bool temporary_remove_left_over(int dirfd, const char* name, uint64_t* size) {
  if (!is_temporary_name(name)) return false;
  uint64_t bytes = 0;
  bool gone = temp_record_settle(dirfd, name, &bytes) > 0;
  if (gone && size) *size = bytes;
  return gone;
}

int temporaries_sweep_at(int dirfd, uint64_t* bytes) {
  *bytes = 0;
  return temp_record_settle(dirfd, nullptr, bytes);
}

namespace {

// One look at a destination on a drive, never followed: *seen (ino 0 when
// there is nothing), or an error number.
int look_destination(int dirfd, const char* leaf, file_identity* seen) {
  int rc = identify_at(dirfd, leaf, AT_SYMLINK_NOFOLLOW, seen);
  if (rc == ENOENT) *seen = file_identity{};
  return rc == ENOENT ? 0 : rc;
}

// Gives the unnamed file `anon` (O_TMPFILE) the name `name` in dirfd, its
// record written first: a run killed at any moment leaves no file, or one
// its record proves. 0, or an error number (EEXIST: the name is taken).
int link_recorded(int dirfd, const char* name, int anon) {
  temp_record_add(dirfd, name, anon);
  if (sys.link_open(anon, dirfd, name) == 0) return 0;
  int rc = error_from_errno();
  temp_record_drop(name);
  return rc;
}

// ".pako-<pid>-<n>~<leaf>": the destination's name rides along, so that a
// name the file system refuses (characters FAT and exFAT do not take) is
// refused when the temporary is made, before anything is written. A leaf
// too long for that goes without.
void temp_name(const char* leaf, long pid, unsigned n, char* out, size_t size) {
  int len = snprintf(out, size, ".pako-%ld-%u~%s", pid > 0 ? pid : 0L, n, leaf);
  if (len < 0 || static_cast<size_t>(len) >= size || len > NAME_MAX)
    snprintf(out, size, ".pako-%ld-%u", pid > 0 ? pid : 0L, n);
}

// Makes the named temporary for `leaf` in dirfd: the unnamed file `anon`
// linked under a fresh name where it can be (-1: none), else a new file
// (never for must_link: anon holds the copy). 0 with *t; or an error
// number, *t holding nothing and anon still open.
int temp_name_at(int dirfd, const char* leaf, int anon, temp_file* t, bool must_link = false) {
  *t = temp_file{};
  long pid = own_pid();
  int fd = -1, rc = 0;
  for (int tries = 0; rc == 0 && fd < 0; tries++) {
    temp_name(leaf, pid, ++temp_counter, t->name, sizeof t->name);
    // Known to the handler before it exists: no moment leaves it behind.
    t->slot = signals_add_temporary(dirfd, t->name);
    if (t->slot < 0) {
      rc = EMFILE;
      break;
    }
    int error = EEXIST;
    if (anon >= 0) {
      error = link_recorded(dirfd, t->name, anon);
      if (error == 0) fd = anon;
      if (error && error != EEXIST && !must_link) {  // no linking here (no /proc, say): named
        anon = -1;
        error = EEXIST;
        tries--;
      }
    } else {
      fd = sys.openat(dirfd, t->name,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
      if (fd < 0) error = errno;
      // What proves it ours should this run be killed before it goes (a
      // kill before this line leaves an unproven hidden file).
      else temp_record_add(dirfd, t->name, fd);
    }
    if (fd < 0 && (error != EEXIST || tries >= 100)) rc = error;
    if (fd < 0) signals_clear_temporary(t->slot);  // someone else's name
  }
  if (fd < 0) {
    *t = temp_file{};  // never ours: nothing to unlink
    return rc;
  }
  t->fd = fd;
  t->dirfd = dirfd;
  t->leaf = leaf;
  return 0;
}

// Whether an open file can be linked through /proc/self/fd here (asked
// once): without it an unnamed copy could never take its name.
bool links_open_files(int fd) {
  static const int can = [fd] {
    char path[64];
    struct stat st;
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return sys.fstatat(AT_FDCWD, path, &st, 0) == 0 ? 1 : 0;
  }();
  return can == 1;
}

}  // namespace

int temp_create_at(int dirfd, const char* leaf, temp_file* t, file_identity* existing,
                   bool keep_unnamed) {
  *t = temp_file{};
  file_identity seen;
  if (existing) *existing = file_identity{};
  if (strpbrk(leaf, "/") || !strcmp(leaf, ".") || !strcmp(leaf, "..")) return EINVAL;
  int rc = look_destination(dirfd, leaf, &seen);
  if (existing) *existing = seen;
  if (rc == 0) rc = check_replace_seen(seen);
  if (rc) return rc;
  // Unnamed first where the file system can. A copy that replaces nothing
  // stays so until its commit links it; otherwise it is named once recorded.
  int anon = sys.openat(dirfd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0666);
  if (anon >= 0 && keep_unnamed && seen.ino == 0 && links_open_files(anon)) {
    t->fd = anon;
    t->dirfd = dirfd;
    t->leaf = leaf;
    t->unnamed = true;
    return 0;
  }
  rc = temp_name_at(dirfd, leaf, anon, t);
  if (rc) {
    if (anon >= 0) sys.close(anon);
    return rc;
  }
  if (anon >= 0 && t->fd != anon) sys.close(anon);
  if (seen.ino) sys.fchmod(t->fd, seen.mode & 0777);
  return 0;
}

int temp_link(temp_file* t, file_identity* made) {
  if (sys.link_open(t->fd, t->dirfd, t->leaf.c_str()) != 0) return error_from_errno();
  // The file now under the name: its link changed its ctime.
  if (identify_at(t->fd, "", AT_EMPTY_PATH, made) != 0) *made = file_identity{};
  // Flushed already: a close on the file systems that keep copies unnamed
  // (the local ones syncfs reaches) has nothing left to report.
  sys.close(t->fd);
  *t = temp_file{};
  return 0;
}

int temp_name_now(temp_file* t) {
  temp_file named;
  if (int rc = temp_name_at(t->dirfd, t->leaf.c_str(), t->fd, &named, true)) return rc;
  *t = named;
  return temp_close(t);  // written and flushed: as a named copy waits
}

int temp_close(temp_file* t) {
  if (t->unnamed) return 0;
  int fd = t->fd;
  t->fd = -1;
  // A failed close may be the last word on a write that did not arrive.
  return fd < 0 || sys.close(fd) == 0 ? 0 : error_from_errno();
}

int temp_rename(temp_file* t, file_identity* made, temp_outcome* outcome,
                const file_identity* existing) {
  *outcome = temp_outcome{};
  if (entry_identify(t->dirfd, t->name, made) != 0) *made = file_identity{};
  file_identity seen;
  int rc = 0;
  if (existing) seen = *existing;
  else rc = look_destination(t->dirfd, t->leaf.c_str(), &seen);
  if (rc == 0) rc = check_replace_seen(seen);
  if (rc == 0 && sys.renameat(t->dirfd, t->name, t->dirfd, t->leaf.c_str()) != 0)
    rc = error_from_errno();
  if (rc) return rc;
  outcome->renamed = true;
  outcome->replaced = seen.ino != 0;
  outcome->replaced_size = seen.ino ? static_cast<uint64_t>(seen.size) : 0;
  signals_clear_temporary(t->slot);
  temp_record_drop(t->name);
  // What the name resolves to now: a file system may number a file anew
  // under each name it is looked up by (FUSE), or round its times.
  file_identity named;
  if (identify_at(t->dirfd, t->leaf.c_str(), AT_SYMLINK_NOFOLLOW, &named) == 0) *made = named;
  *t = temp_file{};
  return 0;
}

bool temp_discard(temp_file* t) {
  bool removed = false;
  if (t->name[0]) {
    removed = sys.unlinkat(t->dirfd, t->name, 0) == 0;
    signals_clear_temporary(t->slot);
    if (removed) temp_record_drop(t->name);
  }
  if (t->fd >= 0) sys.close(t->fd);
  removed |= t->unnamed && t->fd >= 0;  // freed with its last descriptor
  *t = temp_file{};
  return removed;
}

}  // namespace pako::platform
