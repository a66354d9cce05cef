// The temporaries of copies: a copy is written beside its destination and
// takes the name only once it is whole and flushed.
#pragma once

#include <limits.h>
#include <stdint.h>

#include <string>

#include "platform/files.h"
#include "platform/walk.h"
#include "volume/temp_record.h"

namespace pako::volume {

// A copy being written beside its destination, so that nothing
// half-written ever stands under the name: unnamed (O_TMPFILE, its
// descriptor kept open until the commit links it under the name, so that
// a run killed at any moment leaves nothing: the file system frees it), or
// under a hidden temporary name, ".pako-<token>-<n>", beside the run's mark
// that proves it the run's (temp_record.h); while one exists the signal
// handler (signals.h) knows it and unlinks it. The directory is the
// caller's and stays open while the temporary exists.
struct temp_file {
  int fd = -1;         // open for writing; -1 once closed (written whole)
  int dirfd = -1;      // the destination's directory (not owned)
  int slot = -1;       // its place in the signal handler's table
  bool unnamed = false;  // no name yet: fd stays open until the commit
  std::string leaf;    // the destination's name
  // The directory the destination stands in, below dirfd ("" for dirfd
  // itself; parts joined by "/"), and while a commit names the copy that
  // directory open (not owned). The temporary stays in dirfd, the root, so
  // that a killed run's is found there; the rename puts it in place.
  std::string dest_dir;
  int into = -1;
  char name[NAME_MAX + 1] = {};  // the temporary's name in it

  // The directory the destination is looked at and named in.
  int dest_fd() const { return into >= 0 ? into : dirfd; }
};

// Unlinks the entry `name` of the volume root `dirfd` when it is provably
// a left-over: a temporary of a run that is gone, whose mark stands beside
// it (temp_record.h), and no source this run still needs. True when
// it was such a left-over and is gone, with *size (when given) what it
// held; false for any other name or file, for a temporary of a live run,
// and when it cannot be removed.
bool temporary_remove_left_over(int dirfd, const char* name, const needed_files* needed,
                                uint64_t* size = nullptr);
// Removes every provable left-over of the volume root open at dirfd (which
// stays open). Returns how many went, with *bytes what they held.
int temporaries_sweep_at(int dirfd, uint64_t* bytes, const needed_files* needed);
// The walk filter (platform/walk.h) that removes provable left-overs from
// the root of a volume as it is walked: a killed run's copy in the making is
// no file of the volume (copies are made in the root only).
platform::walk_filter left_over_filter(const needed_files* needed);

// Starts the copy for destination `leaf` of `dirfd`: creates an empty
// temporary there, recorded and known to the signal handler. The destination
// is only looked at, never followed: it must be absent or a plain writable
// file. The copy is made with the permission bits of `mode` less the umask,
// as cp makes a new file: never those of a destination it replaces, whose
// owner could otherwise write it. 0, or an error number with nothing left
// behind.
// *existing (when given) is what stands under the name (ino 0: nothing),
// also when that refuses the copy. With keep_unnamed, a copy that replaces
// nothing stays unnamed where the file system can (temp_link names it).
// The destination is looked at in `into` when given (a directory below
// dirfd on the same file system), else in dirfd; not at all when the
// caller knows it absent (`absent`).
int temp_create_at(int dirfd, const char* leaf, temp_file* t, platform::file_identity* existing = nullptr,
                   bool keep_unnamed = false, int into = -1, uint32_t mode = 0666,
                   bool absent = false);
// Gives an unnamed copy, flushed, its destination's name, *made the file
// now under it. The name is taken atomically or not at all: EEXIST when a
// file stands there (the copy is then still unnamed); on any failure the
// caller discards it.
int temp_link(temp_file* t, platform::file_identity* made);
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
// share one flush (group_commit.h): closes the written temporary (the
// volume's lock and the token in its name keep sweeps away), then,
// once the file system is flushed, renames it over the destination (looked
// at again), *made the identity of the file now under the name. Neither
// flushes anything. On failure the temporary is still there: the caller
// discards it. An unnamed copy stays open for temp_link.
int temp_close(temp_file* t);
// `existing`, when given, is what a look just before found at the
// destination (ino 0: nothing), so that it is not looked at twice.
int temp_rename(temp_file* t, platform::file_identity* made, temp_outcome* outcome,
                const platform::file_identity* existing = nullptr);
// Gives the copy up: unlinks the temporary and closes it. Does nothing on
// a temp_file that holds nothing. True when a temporary was removed.
bool temp_discard(temp_file* t);


}  // namespace pako::volume
