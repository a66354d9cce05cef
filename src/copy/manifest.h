// The manifest /V leaves on each volume (base/manifest_text.h says its
// text): written after the volume's commit, beside the one there (a
// temporary flushed and renamed over it, the directory flushed), so that a
// run killed at any moment leaves the earlier manifest whole or the new one
// whole, never half of one. An earlier run's manifest is extended; a file
// of that name that PAKO did not write is the user's and is left alone.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace pako::volume {
class drive;
}  // namespace pako::volume

namespace pako::copy {

// What stands under the manifest's name on the volume in the drive.
struct manifest_found {
  enum kind_t { NONE, OURS, USERS } kind = NONE;
  uint64_t size = 0;  // bytes of it
};

// Looks at the manifest's name in the root of the volume in the drive.
// Something that cannot be read, or that is no regular file, is the
// user's.
manifest_found manifest_look(volume::drive& target);

// Writes the manifest of the volume in the drive with `lines` (of
// base::manifest_line) added to PAKO's earlier one, if any. 0, or an error
// number (EEXIST: the user's own file stands there) with the volume as it
// was.
int manifest_write(volume::drive& target, const std::vector<std::string>& lines);

}  // namespace pako::copy
