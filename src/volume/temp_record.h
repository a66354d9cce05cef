// What proves a file on a volume to be a left-over of PAKO's own: a mark
// each run leaves on the volume itself. A run has a token of its own,
// drawn at random when it starts; before it gives any file a hidden name
// in a volume's root it makes an empty file there, ".pako-run-<token>" (the
// run's mark), and every temporary it names there carries the token
// (".pako-<token>-<n>~<name>"). A run that ends, or leaves the volume,
// removes its mark once none of its temporaries is there any more; a
// catchable signal removes both. What a killed run (SIGKILL, a power cut)
// leaves is its temporaries and its mark, together, on the volume: no
// moment of a run has a hidden name without its mark. The next run that
// takes the volume holds its lock (root_lock.h), so no other run is at work
// there: a temporary whose token has a mark in that root and is not this
// run's own is a left-over, removed with its mark, after a reboot too,
// whatever became of any other record. A name of that form without its
// mark, or of a mark another user made than the temporary's owner, is not
// touched; nor is a source the run still needs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "platform/files.h"

namespace pako::volume {

// What the run still needs (a source still to be copied): never removed,
// whatever a mark says. The run tells which files those are.
using needed_files = std::function<bool(const platform::file_identity& id)>;

// Draws the run's token now, at start-up, rather than when the first
// temporary is named (nothing the run then does on the way is its doing).
void temp_record_begin();

// Whether a name has the form of a copy's temporary.
bool is_temporary_name(const char* name);
// Names a new temporary of this run for the destination `leaf`:
// ".pako-<token>-<n>~<leaf>", the destination's name riding along so that a
// name the file system refuses is refused when the temporary is made, before
// anything is written; a leaf too long for that goes without. Each call
// gives another number. Main thread.
void temp_record_name(const char* leaf, char* out, size_t size);

// Makes this run's mark in the root open at root_fd, unless it is there:
// before any hidden name of the run is given there. 0, or an error number
// (no hidden name may then be given). Main thread.
int temp_mark(int root_fd);
// The temporary `name` was given in the root (temp_mark first), or it was
// renamed or removed: the mark goes only once none is there.
void temp_record_add(const char* name);
void temp_record_drop(const char* name);
// The run leaves the volume whose root is open at root_fd: its mark goes,
// when nothing of its own is pending there. Also at the end of the run.
void temp_marker_remove(int root_fd);

// Removes the left-overs of runs that are gone from the root open at
// root_fd: only `name` when given, else every one there, with the marks
// they leave without a temporary. Returns how many files went, with
// *bytes (when given) what they held. A file `needed` (when given) names
// stays.
int temp_record_settle(int root_fd, const char* name, uint64_t* bytes,
                       const needed_files* needed);

}  // namespace pako::volume
