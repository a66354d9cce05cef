// Files: handles, identities, deletion. Names are resolved as drives.h
// says. Every call returns 0 or an error number (an errno value).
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
// Opens a file for reading, untranslated: *h the handle, and *id (when
// given) the identity of the file opened.
int file_open_read(const char* name, int* h, file_identity* id = nullptr);
// Creates a file for writing (read and write permission), emptying one that
// exists: *h the handle. Fails (EACCES) on a read-only file and on a
// directory.
int file_create(const char* name, int* h);
// The current length of an open file.
int file_length(int h, int64_t* length);
// Reads up to n bytes: *got the count (0 at the end).
int file_read(int h, void* buf, uint32_t n, uint32_t* got);
// Writes n bytes at the current position. 0 when all n are stored;
// otherwise an error number, with *stored the count that was stored before
// the failure (a full volume stores what fits, then fails with ENOSPC).
// Copies onto a volume are written through the volume (volume.h), which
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
// The identity of what a name names: on a drive the entry itself (never
// followed; "A:\" is the drive's root), on the host what the path leads to.
// ENOENT when there is nothing.
int path_identify(const char* name, file_identity* id);
// The same file: device and inode.
bool same_file(const file_identity& a, const file_identity& b);
// The same file, not written or changed since: size, mtime and ctime too.
bool same_state(const file_identity& a, const file_identity& b);
// On the same mount: device and, where known, mount id (a bind mount of
// the same file system is another mount).
bool same_mount(const file_identity& a, const file_identity& b);

// A copy being written beside its destination, so that nothing
// half-written ever stands under the name: unnamed (O_TMPFILE, its
// descriptor kept open until the commit links it under the name, so that
// a run killed at any moment leaves nothing: the file system frees it), or
// under a hidden temporary name. Names are ".pako-<pid>-<n>"; while one
// exists the signal handler (signals.h) knows it and unlinks it, and the
// run's record of temporaries (temp_record.h) lists it. The directory is
// the caller's and stays open while the temporary exists.
struct temp_file {
  int fd = -1;         // open for writing; -1 once closed (written whole)
  int dirfd = -1;      // the destination's directory (not owned)
  int slot = -1;       // its place in the signal handler's table
  bool unnamed = false;  // no name yet: fd stays open until the commit
  std::string leaf;    // the destination's name in it
  char name[NAME_MAX + 1] = {};  // the temporary's name in it
};

// Whether a name has the form of a copy's temporary.
bool is_temporary_name(const char* name);
// Unlinks the entry `name` of the volume root `dirfd` when it is provably
// a left-over: a temporary recorded by a run that is gone, still the file
// recorded (temp_record.h), and no source this run still needs. True when
// it was such a left-over and is gone, with *size (when given) what it
// held; false for any other name or file, for a temporary of a live run,
// and when it cannot be removed.
bool temporary_remove_left_over(int dirfd, const char* name, uint64_t* size = nullptr);
// Removes every provable left-over of the volume root open at dirfd (which
// stays open). Returns how many went, with *bytes what they held.
int temporaries_sweep_at(int dirfd, uint64_t* bytes);

// Starts the copy for destination `leaf` of `dirfd`: creates an empty
// temporary there, recorded and known to the signal handler. The destination
// is only looked at, never followed: it must be absent or a plain writable
// file. A replaced destination's permission bits go to the copy. 0, or an
// error number with nothing left behind.
// *existing (when given) is what stands under the name (ino 0: nothing),
// also when that refuses the copy. With keep_unnamed, a copy that replaces
// nothing stays unnamed where the file system can (temp_link names it).
int temp_create_at(int dirfd, const char* leaf, temp_file* t, file_identity* existing = nullptr,
                   bool keep_unnamed = false);
// Gives an unnamed copy, flushed, its destination's name, *made the file
// now under it. The name is taken atomically or not at all: EEXIST when a
// file stands there (the copy is then still unnamed); on any failure the
// caller discards it.
int temp_link(temp_file* t, file_identity* made);
// Gives an unnamed copy a temporary name (recorded) and closes it, so that
// it can replace what stands under its destination's name as a named one
// does (temp_rename).
int temp_name_now(temp_file* t);
// What a commit did besides its result.
struct temp_outcome {
  bool renamed = false;        // the copy stands under its name
  bool replaced = false;       // a file stood there before
  uint64_t replaced_size = 0;  // its size
};
// Makes the temporary the destination, in two steps so that many copies
// share one flush (volume.h): closes the written temporary (its lock goes
// with it; the drive lock and the pid in its name keep sweeps away), then,
// once the file system is flushed, renames it over the destination (looked
// at again), *made the identity of the file now under the name. Neither
// flushes anything. On failure the temporary is still there: the caller
// discards it. An unnamed copy stays open for temp_link.
int temp_close(temp_file* t);
// `existing`, when given, is what a look just before found at the
// destination (ino 0: nothing), so that it is not looked at twice.
int temp_rename(temp_file* t, file_identity* made, temp_outcome* outcome,
                const file_identity* existing = nullptr);
// Gives the copy up: unlinks the temporary and closes it. Does nothing on
// a temp_file that holds nothing. True when a temporary was removed.
bool temp_discard(temp_file* t);

// Whether an open or a look that failed with `error` found no usable file
// (nothing there, a directory, a link on a drive, no permission, a name
// that is no name), as opposed to a failure of the system (no descriptor
// or memory left, an I/O error): the one is passed over, the other ends
// the run.
bool error_means_unusable(int error);
// Whether `error` says the system ran short: descriptors, memory.
bool error_is_shortage(int error);

// True when a name names anything at all (a symbolic link counts as
// itself, a drive's root as a directory).
bool path_exists(const char* name);

// Deleting removes a symbolic link itself, never what it names.
int path_delete(const char* name);
// Deletes a file that still is `expected` (same_state); ESTALE when the
// name now names another file or one changed since. The look and the
// unlink go through one descriptor of the file's directory, opened one
// component at a time without following a symbolic link (host paths too,
// from "/" or the current directory: ELOOP where a link stands), so a
// directory renamed or swapped for a link on the way cannot move the
// deletion onto another file. Otherwise as path_delete.
int path_delete_unchanged(const char* name, const file_identity& expected);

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
