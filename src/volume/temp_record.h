// What proves a file on a volume to be a left-over of PAKO's own: a
// record per run, in the lock directory (lock_file.h), of every temporary the
// run has made and not yet renamed or removed. Each line names the
// temporary's volume root (device, inode), its name in that root, and the
// file itself (device, inode). The run holds an exclusive flock on its
// record for as long as it lives, so a record nobody holds is a run that
// is gone; a left-over is a name such a record lists whose file still has
// the identity recorded. A name that merely looks like a temporary, a
// file without a record, and one that a live run holds are never touched.
//
// The record is appended a line at a time ("+ ROOTDEV ROOTINO DEV INO NAME"
// when a temporary is made, "- NAME" when it goes), so that a run killed at
// any moment leaves whole lines and at worst an unfinished last one, which
// proves nothing. It is emptied whenever nothing is pending and removed
// when the run ends (proc_exit) with nothing pending.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "platform/files.h"

namespace pako::volume {

// What the run still needs (a source still to be copied): never removed,
// whatever a record says. The run tells which files those are.
using needed_files = std::function<bool(const platform::file_identity& id)>;

// Whether a name has the form of a copy's temporary.
bool is_temporary_name(const char* name);
// Names a new temporary of this run for the destination `leaf`:
// ".pako-<pid>-<n>~<leaf>", the destination's name riding along so that a
// name the file system refuses is refused when the temporary is made, before
// anything is written; a leaf too long for that goes without. Each call
// gives another number. Main thread.
void temp_record_name(const char* leaf, char* out, size_t size);

// Notes the temporary `name` just made in the root directory root_fd, open
// at fd. Main thread. A record that cannot be written only means that a
// copy killed before its end stays on the volume as a hidden file. From the
// first on, the end of the process (proc_exit) removes the record when
// nothing is pending.
void temp_record_add(int root_fd, const char* name, int fd);
// The temporary `name` was renamed to its destination or removed.
void temp_record_drop(const char* name);

// Removes the left-overs of runs that are gone from the root open at
// root_fd: only `name` when given, else every one recorded for this root.
// Settled entries (removed, or no longer there as recorded) are struck
// from their record, and a record with nothing left pending is removed.
// Returns how many files went, with *bytes (when given) what they held.
// A file `needed` (when given) names stays.
int temp_record_settle(int root_fd, const char* name, uint64_t* bytes,
                       const needed_files* needed);

}  // namespace pako::volume
