// A kind of volume: what differs between the drives PAKO knows. One
// interface, one implementation per kind (kinds.h makes them):
//   folder volume   PAKO_DRIVE_<L>_SIZE set: a plain directory of that
//                   capacity, 512-byte units, accounted by PAKO itself;
//   mount point     PAKO_DRIVE_<L> a directory: the file system mounted on
//                   it (a bare mount point is an empty drive);
//   block device    PAKO_DRIVE_<L> a block device: its file system, wherever
//                   it is mounted.
// What PAKO does with the volume in a drive whatever its kind (the root
// held while in use, copies, measurements) is the drive's (drive.h).
//
// Errors are errno values: 0 is success.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include "platform/walk.h"
#include "volume/file_system.h"
#include "volume/mount_table.h"
#include "volume/space.h"

namespace pako::volume {

struct volume_copy;

// What a measurement is to count, and what no walk of the volume sees.
struct measure_ask {
  uint64_t in_use_limit = UINT64_MAX;  // counted up to just past this
  uint64_t unseen_bytes = 0;  // what unnamed copies hold: bytes
  uint64_t unseen_units = 0;  // and folder-volume units
  bool copies_waiting = false;  // copies wait for the volume's commit
  // What a walk of the root passes over (a dead run's left-overs).
  const platform::walk_filter* left_overs = nullptr;
};

enum class drive_kind { FOLDER, MOUNT_POINT, DEVICE };

class volume_kind {
 public:
  // `place`: the drive's directory as resolved at start-up, or the
  // device's path; `device` the block device's number (DEVICE only).
  volume_kind(drive_kind kind, std::string place, uint64_t device = 0)
      : kind_(kind), place_(std::move(place)), device_(device) {}
  virtual ~volume_kind() = default;
  volume_kind(const volume_kind&) = delete;
  volume_kind& operator=(const volume_kind&) = delete;

  drive_kind kind() const { return kind_; }
  const std::string& place() const { return place_; }
  uint64_t device() const { return device_; }
  // The limits of the file system measured last.
  const volume_limits& limits() const { return limits_; }

  // Whether a volume is in the drive, and which, without opening it (the
  // drive's directory is looked at from its parent), so that an unmount
  // at that moment never finds it busy. 0 with *id, or an error number
  // (ENOMEDIUM: nothing mounted; ENOENT: no folder).
  virtual int present(volume_id* id) const = 0;
  // Opens the root of the volume in the drive: 0 with *fd and *id, or an
  // error number.
  virtual int open_root(int* fd, volume_id* id) const = 0;
  // Measures the volume whose root is open at fd: 0 with *out, or an error
  // number (with *problem when something could be read).
  virtual int measure(int fd, const volume_id& id, const measure_ask& ask, volume_space* out,
                      volume_problem* problem) = 0;

  // A folder volume keeps its own count of what is in use; the others let
  // the file system count. How much of n more bytes the copy may write at
  // its end (the root open at root_fd, of the volume root_id): 0 with *fit,
  // or an error number (EIO: the volume was taken away).
  virtual int room_for(int root_fd, const volume_id& root_id, const measure_ask& ask,
                       volume_copy* c, uint32_t n, uint32_t* fit) {
    (void)root_fd, (void)root_id, (void)ask, (void)c;
    *fit = n;
    return 0;
  }
  // Room for one more directory, taken when there is: 0, or ENOSPC (a
  // folder volume without a unit left; the file system of a mounted volume
  // answers for itself). Given back with freed(FOLDER_UNIT) when the
  // directory is not made after all.
  virtual int dir_room(int root_fd, const measure_ask& ask) {
    (void)root_fd, (void)ask;
    return 0;
  }
  // The copy grew to `end` bytes.
  virtual void grew(volume_copy*, uint64_t) {}
  // A copy or file that took `bytes` (in units) went.
  virtual void freed(uint64_t) {}
  // An entry (as it stood: st) was deleted by a name on the drive.
  virtual void removed(const struct stat&) {}
  // Forgets what was measured: the next measure looks afresh.
  virtual void forget() {}

 protected:
  volume_limits limits_;  // main thread: set by each measure

 private:
  drive_kind kind_;
  std::string place_;
  uint64_t device_;
};

}  // namespace pako::volume
