// A volume for unit tests: a medium whose presence, identity and figures
// the test sets, as Ninja's tests have a virtual disk and LevelDB an
// in-memory Env. Its root is a folder of the test's, so that what goes
// through the root (names on the drive, copies, the wipe) works on real
// files; what a kind of volume decides for itself (whether one is in the
// drive, which one, what a measurement finds) is the test's to say.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "volume/drives.h"
#include "volume/volume_kind.h"

namespace pako::test {

class fake_volume : public volume::volume_kind {
 public:
  // Over the folder `dir`, as a mounted volume (lost+found its file
  // system's) or, with kind FOLDER, as a folder volume.
  explicit fake_volume(const std::string& dir,
                       volume::drive_kind kind = volume::drive_kind::MOUNT_POINT);

  // What the test says of the medium. An empty drive answers ENOMEDIUM.
  bool in_drive = true;
  // Which volume is in the drive: another number is another volume.
  uint64_t serial = 1;
  // What a measurement finds (its id is filled in); a measure that fails
  // with this error when it is not 0 (with the path "" as its problem).
  volume::volume_space space;
  int measure_error = 0;
  // What the file system allows, as a measure leaves it.
  volume::volume_limits fs_limits;
  // Measurements made so far.
  int measures = 0;

  // Sets the figures: free and in-use bytes, allocation unit.
  void set_space(uint64_t free, uint64_t in_use, uint64_t unit = 512);

  int present(volume::volume_id* id) const override;
  int open_root(int* fd, volume::volume_id* id) const override;
  int measure(int fd, const volume::volume_id& id, const volume::measure_ask& ask,
              volume::volume_space* out, volume::volume_problem* problem) override;

 private:
  volume::volume_id id() const;
};

// Maps drive `letter` of `d` to a fake volume over `dir`; the fake, which
// the drive owns, for the test to set.
fake_volume& map_fake(volume::drives& d, char letter, const std::string& dir,
                      volume::drive_kind kind = volume::drive_kind::MOUNT_POINT);

}  // namespace pako::test
