#include "volume/temporaries.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/signals.h"
#include "platform/sys.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::sys;

bool temporary_remove_left_over(int dirfd, const char* name, const needed_files* needed,
                                uint64_t* size) {
  if (!is_temporary_name(name)) return false;
  uint64_t bytes = 0;
  bool gone = temp_record_settle(dirfd, name, &bytes, needed) > 0;
  if (gone && size) *size = bytes;
  return gone;
}

int temporaries_sweep_at(int dirfd, uint64_t* bytes, const needed_files* needed) {
  *bytes = 0;
  return temp_record_settle(dirfd, nullptr, bytes, needed);
}

namespace {

bool drop_left_over(const void* needed, int dirfd, const char* name) {
  return temporary_remove_left_over(dirfd, name, static_cast<const needed_files*>(needed));
}

}  // namespace

platform::walk_filter left_over_filter(const needed_files* needed) {
  return {drop_left_over, needed};
}

namespace {

// One look at a destination on a drive, never followed: *seen (ino 0 when
// there is nothing), or an error number.
int look_destination(int dirfd, const char* leaf, platform::file_identity* seen) {
  int rc = *leaf ? platform::identify_at(dirfd, leaf, false, seen) : ENOENT;
  if (rc == ENOENT) *seen = platform::file_identity{};
  return rc == ENOENT ? 0 : rc;
}

// Makes the named temporary for `leaf` in dirfd: the unnamed file `anon`
// (O_TMPFILE, written) linked under a fresh hidden name, or, when anon is
// -1, a new empty file of the permission bits `mode`. The run's mark
// stands there first (temp_record.h): no moment leaves a hidden name
// without what proves it the run's. 0 with *t; or an error number, *t
// holding nothing and anon still open.
int temp_name_at(int dirfd, const char* leaf, int anon, temp_file* t, mode_t mode = 0666) {
  *t = temp_file{};
  if (int rc = temp_mark(dirfd)) return rc;
  int fd = -1, rc = 0;
  for (int tries = 0; rc == 0 && fd < 0; tries++) {
    temp_record_name(leaf, t->name, sizeof t->name);
    // Known to the handler before it exists: no moment leaves it behind.
    t->slot = platform::signals_add_temporary(dirfd, t->name);
    if (t->slot < 0) {
      rc = EMFILE;
      break;
    }
    temp_record_add(t->name);
    int error = 0;
    if (anon >= 0) {
      if (sys.link_open(anon, dirfd, t->name) == 0) fd = anon;
      else error = errno;
    } else {
      fd = sys.openat(dirfd, t->name,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
      if (fd < 0) error = errno;
    }
    if (fd < 0) {
      // Someone else's name, or none made: nothing of ours stands there.
      platform::signals_clear_temporary(t->slot);
      temp_record_drop(t->name);
      if (error != EEXIST || tries >= 100) rc = error;
    }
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
// once): without it an unnamed copy could never take its name, and every
// copy is named from the start.
bool links_open_files() {
  static const bool can = [] {
    struct stat st;
    return sys.fstatat(AT_FDCWD, "/proc/self/fd", &st, 0) == 0 && S_ISDIR(st.st_mode);
  }();
  return can;
}

}  // namespace

int temp_create_at(int dirfd, const char* leaf, temp_file* t, platform::file_identity* existing,
                   bool keep_unnamed, int into, uint32_t mode, bool absent) {
  const mode_t bits = static_cast<mode_t>(mode & 0777);
  *t = temp_file{};
  platform::file_identity seen;
  if (existing) *existing = platform::file_identity{};
  if (strpbrk(leaf, "/") || !strcmp(leaf, ".") || !strcmp(leaf, "..")) return EINVAL;
  int rc = absent ? 0 : look_destination(into >= 0 ? into : dirfd, leaf, &seen);
  if (existing) *existing = seen;
  if (rc == 0) rc = platform::check_replace_seen(seen);
  if (rc) return rc;
  // Unnamed where the file system can, for a copy that replaces nothing:
  // it stays so until its commit links it, and a run killed at any moment
  // leaves nothing of it.
  if (keep_unnamed && seen.ino == 0) {
    int anon = sys.openat(dirfd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, bits);
    if (anon >= 0 && links_open_files()) {
      t->fd = anon;
      t->dirfd = dirfd;
      t->leaf = leaf;
      t->unnamed = true;
      return 0;
    }
    if (anon >= 0) sys.close(anon);
  }
  return temp_name_at(dirfd, leaf, -1, t, bits);
}

int temp_link(temp_file* t, platform::file_identity* made) {
  if (sys.link_open(t->fd, t->dest_fd(), t->leaf.c_str()) != 0) return error_from_errno();
  // The file now under the name: its link changed its ctime.
  if (platform::file_identify(t->fd, made) != 0) *made = platform::file_identity{};
  // Flushed already: a close on the file systems that keep copies unnamed
  // (the local ones syncfs reaches) has nothing left to report.
  sys.close(t->fd);
  *t = temp_file{};
  return 0;
}

int temp_name_now(temp_file* t) {
  temp_file named;
  if (int rc = temp_name_at(t->dirfd, t->leaf.c_str(), t->fd, &named)) return rc;
  named.dest_dir = std::move(t->dest_dir);
  named.into = t->into;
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

int temp_rename(temp_file* t, platform::file_identity* made, temp_outcome* outcome,
                const platform::file_identity* existing) {
  *outcome = temp_outcome{};
  if (platform::entry_identify(t->dirfd, t->name, made) != 0) *made = platform::file_identity{};
  platform::file_identity seen;
  int rc = 0;
  if (existing) seen = *existing;
  else rc = look_destination(t->dest_fd(), t->leaf.c_str(), &seen);
  if (rc == 0) rc = platform::check_replace_seen(seen);
  if (rc == 0 && sys.renameat(t->dirfd, t->name, t->dest_fd(), t->leaf.c_str()) != 0)
    rc = error_from_errno();
  if (rc) return rc;
  outcome->renamed = true;
  outcome->replaced = seen.ino != 0;
  outcome->replaced_size = seen.ino ? static_cast<uint64_t>(seen.size) : 0;
  platform::signals_clear_temporary(t->slot);
  temp_record_drop(t->name);
  // What the name resolves to now: a file system may number a file anew
  // under each name it is looked up by (FUSE), or round its times.
  platform::file_identity named;
  if (platform::entry_identify(t->dest_fd(), t->leaf.c_str(), &named) == 0) *made = named;
  *t = temp_file{};
  return 0;
}

bool temp_discard(temp_file* t) {
  bool removed = false;
  if (t->name[0]) {
    removed = sys.unlinkat(t->dirfd, t->name, 0) == 0;
    platform::signals_clear_temporary(t->slot);
    if (removed) temp_record_drop(t->name);
  }
  if (t->fd >= 0) sys.close(t->fd);
  removed |= t->unnamed && t->fd >= 0;  // freed with its last descriptor
  *t = temp_file{};
  return removed;
}

}  // namespace pako::volume
