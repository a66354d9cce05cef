// What the run must not overwrite or wipe: the sources it has still to copy
// and the copies it has made. Main thread only: written by the copier,
// read by the copier, the wipe and the diskette change.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace pako::base {

struct copy_made {
  std::string dest;                // its name on the drive ("A:NAME")
  platform::file_identity file;    // as it stood after its rename
  platform::file_identity source;  // the file it was copied from
};

// Notes which file every entry's source is: as the load saw it (the
// sources_seen it was given, when that names every entry), else looked at
// afresh. Called once, before the first copy.
void keep_note_sources();
// The sources (device, inode) as the load opened them, one per entry in
// table order, so that keep_note_sources need not look at them again.
void keep_sources_seen(std::vector<std::pair<uint64_t, uint64_t>> ids);
// The pending entry (not yet retired) whose source is this file, other
// than `except`; -1 when there is none.
int32_t keep_pending_source(const platform::file_identity& id, int32_t except = -1);
// Tells the sweep for left-over temporaries which files the run still
// needs (its pending sources), so that none is ever removed. Once, after
// the file table is loaded.
void keep_guard_sources();
void keep_note_copy(const std::string& dest, const platform::file_identity& file,
                    const platform::file_identity& source);
// The copy this run made that is this file, unchanged since; nullptr.
// Where inode numbers do not name files (stable_ids false), a copy on the
// same device of the same size and modification time counts as it.
const copy_made* keep_copy_of(const platform::file_identity& id, bool stable_ids = true);
// Whether the volume in the target drive holds a copy made in this run: one
// of the copies' names on it names a plain file of that copy's size and
// modification time.
bool keep_volume_written();

}  // namespace pako::base
