#include "support/fake_volume.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace pako::test {

fake_volume::fake_volume(const std::string& dir, volume::drive_kind kind)
    : volume_kind(kind, dir) {
  set_space(1474560, 0);
}

void fake_volume::set_space(uint64_t free, uint64_t in_use, uint64_t unit) {
  space.free = free;
  space.in_use = in_use;
  space.total = free + in_use;
  space.unit = unit;
  space.metadata = kind() != volume::drive_kind::FOLDER;
}

volume::volume_id fake_volume::id() const {
  struct stat st;
  volume::volume_id v;
  if (stat(place().c_str(), &st) == 0) v.dev = st.st_dev, v.ino = st.st_ino;
  v.born = serial;
  return v;
}

int fake_volume::present(volume::volume_id* out) const {
  if (!in_drive) return ENOMEDIUM;
  *out = id();
  return 0;
}

int fake_volume::open_root(int* fd, volume::volume_id* out) const {
  *fd = -1;
  if (!in_drive) return ENOMEDIUM;
  *fd = open(place().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (*fd < 0) return errno;
  *out = id();
  return 0;
}

int fake_volume::measure(int, const volume::volume_id& at, const volume::measure_ask&,
                         volume::volume_space* out, volume::volume_problem* problem) {
  measures++;
  if (measure_error) {
    if (problem) *problem = volume::volume_problem{measure_error, ""};
    return measure_error;
  }
  *out = space;
  out->id = at;
  limits_ = fs_limits;
  return 0;
}

fake_volume& map_fake(volume::drives& d, char letter, const std::string& dir,
                      volume::drive_kind kind) {
  auto fake = std::make_unique<fake_volume>(dir, kind);
  fake_volume& f = *fake;
  d.map(letter, std::move(fake));
  return f;
}

}  // namespace pako::test
