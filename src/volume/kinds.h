// The kinds of volume (volume_kind.h), made by the drive registry.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "volume/volume_kind.h"

namespace pako::volume {

// A folder volume of `capacity` bytes (a multiple of FOLDER_UNIT) at dir.
std::unique_ptr<volume_kind> make_folder_volume(const std::string& dir, uint64_t capacity);
// The file system mounted on the directory dir.
std::unique_ptr<volume_kind> make_mount_volume(const std::string& dir);
// The file system mounted from the block device `device` (its number), at
// `path`, wherever it is mounted.
std::unique_ptr<volume_kind> make_device_volume(const std::string& path, uint64_t device);

}  // namespace pako::volume
