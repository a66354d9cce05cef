#include "volume/volume_copy.h"

namespace pako::volume {

std::string dest_place::dir_path() const {
  std::string path;
  for (const dest_dir& d : dirs) {
    if (!path.empty()) path += '/';
    path += d.name;
  }
  return path;
}

}  // namespace pako::volume
