// The group commit: the copies that wait on a volume take their names
// together, once per volume (before a change, at the end, before a
// write-error prompt is answered, when MAX_PENDING copies wait). The file
// system is flushed once (syncfs where that is known to reach the medium
// and report its errors, else an fsync of each copy); with verify each copy
// is read back from the medium, past the page cache, and compared with what
// was written; then each is renamed over its destination (looked at again,
// and the check asked), and the directory is flushed once.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace pako::volume {

class drive;
struct volume_copy;

// What a volume's commit made of a copy that waited for it.
struct commit_result {
  enum kind_t {
    COMMITTED,    // under its name and on the medium
    NOT_FLUSHED,  // error: the flush, the rename or the directory's flush failed
    DIFFERS,      // read back, it was not what was written; removed
    REFUSED,      // the check said no; removed
    NO_ROOM,      // the volume had no room for it at the end (its name needed a
                  // directory block, say: volume_spent); removed, for the next volume
  } kind = NOT_FLUSHED;
  int error = 0;
  platform::file_identity made;  // COMMITTED: the file now under the name
  // COMMITTED under verify, but not read back from the medium: the cache it
  // could not be read past, and why ("past the cache of /dev/sdb1:
  // Permission denied"); empty when it was.
  std::string unverified;
  // COMMITTED with verify: the SHA-256 of what was written, which the copy
  // read back from the medium matched.
  std::string sha256;
};

// Asked before the copy `which` (its place among the pending copies)
// replaces the file `existing` that stands under its name: whether it may.
// made_from: when that file is a copy committed earlier in the same commit,
// that copy's origin; else nullptr.
using replace_check = std::function<bool(size_t which, const platform::file_identity& existing,
                                         const platform::file_identity* made_from)>;

// Commits the copies that wait on the drive's volume. One result per
// pending copy, in their order; nothing waits afterwards. A copy that does
// not commit is removed.
std::vector<commit_result> commit_pending(drive& d, bool verify, const replace_check& check);

// copy_finish and commit_pending for this one copy (no check): 0 with
// *made, or the error (EILSEQ for a copy that differs).
int copy_commit(drive& d, volume_copy* c, platform::file_identity* made);

}  // namespace pako::volume
