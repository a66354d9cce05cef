// Files: handles, identities, deletion, reached from an open directory
// (names on drives are resolved in volume/names.h). Every call returns 0 or
// an error number (an errno value).
//
// Deleting a read-only file (owner write bit clear) and replacing a
// read-only file fail, also for root, as on a diskette; making the file
// writable first lets both succeed.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

namespace pako::platform {

struct file_identity;
// Opens `name` of dirfd for reading, untranslated (a symbolic link is
// followed only with `follow`): *h the handle, and *id (when given) the
// identity of the file opened. EISDIR for a directory.
int file_open_read_at(int dirfd, const char* name, bool follow, int* h,
                      file_identity* id = nullptr);
// Creates `name` of dirfd for writing (read and write permission), emptying
// one that exists: *h the handle. Fails (EACCES) on a read-only file and on
// a directory; with `on_drive` nothing is followed and only a plain file is
// replaced.
int file_create_at(int dirfd, const char* name, bool on_drive, int* h);
// The current length of an open file.
int file_length(int h, int64_t* length);
// Reads up to n bytes: *got the count (0 at the end).
int file_read(int h, void* buf, uint32_t n, uint32_t* got);
// Writes n bytes at the current position. 0 when all n are stored;
// otherwise an error number, with *stored the count that was stored before
// the failure (a full volume stores what fits, then fails with ENOSPC).
// Copies onto a volume are written through its drive (volume/drive.h), which
// keeps a folder volume within its capacity.
int file_write(int h, const void* buf, uint32_t n, uint32_t* stored);
// Flushes the file's data to the medium.
int file_sync(int h);
int file_close(int h);

// What tells one file from another, and whether it changed.
struct file_identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t mount_id = 0;  // the mount it is reached through; 0: not known
  int64_t size = 0;
  timespec mtime = {};
  timespec ctime = {};
  uint32_t mode = 0;  // type and permission bits (st_mode)
};

// The identity a stat of the file gives (its mount not known).
file_identity identity_of(const struct stat& st);
// The identity of the entry `name` of the open directory dirfd, never
// followed ("" for dirfd itself). 0 or an error number.
int entry_identify(int dirfd, const char* name, file_identity* id);
// The identity of an open file.
int file_identify(int h, file_identity* id);
// The identity of `name` of dirfd ("" for dirfd itself), followed when it
// is a symbolic link only with `follow`. ENOENT when there is nothing.
int identify_at(int dirfd, const char* name, bool follow, file_identity* id);
// The same file: device and inode.
bool same_file(const file_identity& a, const file_identity& b);
// The same file, not written or changed since: size, mtime and ctime too.
bool same_state(const file_identity& a, const file_identity& b);
// On the same mount: device and, where known, mount id (a bind mount of
// the same file system is another mount).
bool same_mount(const file_identity& a, const file_identity& b);

// Whether an open or a look that failed with `error` found no usable file
// (nothing there, a directory, a link on a drive, no permission, a name
// that is no name), as opposed to a failure of the system (no descriptor
// or memory left, an I/O error): the one is passed over, the other ends
// the run.
bool error_means_unusable(int error);
// Whether `error` says the system ran short: descriptors, memory.
bool error_is_shortage(int error);

// Whether what stands under a destination's name (as one look found it,
// ino 0: nothing) may be replaced by a copy: absent, or a plain writable
// file. 0, EACCES (read-only, a directory, not a plain file) or ELOOP (a
// symbolic link).
int check_replace_seen(const file_identity& seen);

// The entry `name` of the open directory dirfd, for a walk (walk.h); each
// returns 0 or an error number. Nothing is followed.
//
// Deletes anything but a directory; EACCES for a read-only file. *st
// (when given) is what was deleted.
int entry_delete(int dirfd, const char* name, struct stat* st = nullptr);
// Deletes a file with more than one link whatever its mode: the name goes,
// the file stays as it is under its other names. EMLINK for a single link.
int entry_delete_link(int dirfd, const char* name);
// Makes a file or directory writable, unless it is a file with other names
// (hard links): its mode is theirs too, so that fails (EMLINK).
int entry_make_writable(int dirfd, const char* name);
// Removes an empty directory.
int entry_remove_dir(int dirfd, const char* name);

}  // namespace pako::platform
