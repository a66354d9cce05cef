// The kinds of volume (volume.h), made by the drive registry.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "platform/volume.h"

namespace pako::platform {

// A folder volume of `capacity` bytes (a multiple of FOLDER_UNIT) at dir.
std::unique_ptr<volume> make_folder_volume(char letter, const std::string& variable,
                                           const std::string& dir, uint64_t capacity);
// The file system mounted on the directory dir.
std::unique_ptr<volume> make_mount_volume(char letter, const std::string& variable,
                                          const std::string& dir);
// The file system mounted from the block device `device` (its number), at
// `path`, wherever it is mounted.
std::unique_ptr<volume> make_device_volume(char letter, const std::string& variable,
                                           const std::string& path, uint64_t device);

// Looks at the directory `path` from its parent without opening it: 0 with
// *id, *mount_root and *is_dir, or an error number. Shared by the kinds.
int look_from_parent(const std::string& path, volume_id* id, bool* mount_root, bool* is_dir);

}  // namespace pako::platform
