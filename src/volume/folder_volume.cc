// A folder volume: a plain directory that behaves like a diskette of a
// given capacity. 512-byte units, every file its size rounded up, every
// subdirectory one unit. The folder is walked once when PAKO takes it; what
// PAKO writes and deletes there is counted as it happens.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "platform/sys.h"
#include "volume/kinds.h"
#include "volume/volume_copy.h"

namespace pako::volume {

using platform::sys;
using platform::walk_entry;
using platform::walk_step;

namespace {

// A write within the limit a copy found needs no fresh look at the volume,
// except once per window written to it, so that a volume taken away during
// a long copy (or a run of small ones) still fails its writes.
constexpr uint64_t LOOK_WINDOW = 1 << 20;

walk_step count_folder(void* ctx, const walk_entry& e) {
  uint64_t* used = static_cast<uint64_t*>(ctx);
  *used +=
      S_ISDIR(e.st.st_mode) ? FOLDER_UNIT : folder_units(static_cast<uint64_t>(e.st.st_size));
  return platform::WALK_ON;
}

class folder_volume : public volume_kind {
 public:
  folder_volume(const std::string& dir, uint64_t capacity)
      : volume_kind(drive_kind::FOLDER, dir), capacity_(capacity) {}

  int present(volume_id* id) const override {
    bool mount_root, is_dir;
    if (int rc = look_from_parent(place(), id, &mount_root, &is_dir)) return rc;
    return is_dir ? 0 : ENOTDIR;  // a symbolic link in its place, say
  }

  int open_root(int* fd, volume_id* id) const override {
    if (int rc = open_nofollow(place(), fd)) return rc;
    bool mount_root;
    if (int rc = mount_facts(*fd, id, &mount_root)) {
      sys.close(*fd);
      *fd = -1;
      return rc;
    }
    return 0;
  }

  int measure(int fd, const volume_id&, const measure_ask& ask, volume_space* out,
              volume_problem* problem) override {
    uint64_t used = 0;
    if (int rc = used_now(fd, ask, &used, problem)) return rc;
    out->total = capacity_;
    out->free = used >= capacity_ ? 0 : capacity_ - used;
    out->in_use = used;
    out->unit = FOLDER_UNIT;
    out->metadata = false;
    return 0;
  }

  int room_for(int root_fd, const volume_id& root_id, const measure_ask& ask, volume_copy* c,
               uint32_t n, uint32_t* fit) override {
    const uint64_t pos = c->written;  // writes go on from there
    const uint64_t end = pos + n;
    if (end <= c->limit && looked_ && written_since_look_ < LOOK_WINDOW) {
      *fit = n;
      return 0;
    }
    // A look at the drive per window written to the volume, not per copy.
    if (!looked_ || written_since_look_ >= LOOK_WINDOW) {
      volume_id now;
      if (int rc = present(&now)) return volume_absent(rc) ? EIO : rc;  // taken away, or no look
      if (!same_volume(now, root_id)) return EIO;
      written_since_look_ = 0;
      looked_ = true;
    }
    uint64_t limit = 0;
    // Kept figures first; when they say no, walk again: space may have been
    // freed by hand since (the user's answer to a full volume).
    for (int pass = 0; pass < 2; pass++) {
      if (pass) forget();
      uint64_t used = 0;
      if (int rc = used_now(root_fd, ask, &used, nullptr)) return volume_absent(rc) ? EIO : rc;
      uint64_t free = used >= capacity_ ? 0 : capacity_ - used;
      // The file may grow to the end of the units it has plus the free ones.
      limit = folder_units(c->counted) + free / FOLDER_UNIT * FOLDER_UNIT;
      if (end <= limit) break;
    }
    c->limit = limit;
    if (end <= c->counted || end <= limit) {
      *fit = n;
    } else {
      uint64_t room = limit > pos ? limit - pos : 0;
      *fit = static_cast<uint32_t>(room < n ? room : n);
    }
    return 0;
  }

  int dir_room(int root_fd, const measure_ask& ask) override {
    uint64_t used = 0;
    if (int rc = used_now(root_fd, ask, &used, nullptr)) return volume_absent(rc) ? EIO : rc;
    if (used + FOLDER_UNIT > capacity_) return ENOSPC;
    std::lock_guard<std::mutex> hold(lock_);
    if (known_) used_ += FOLDER_UNIT;
    return 0;
  }

  void grew(volume_copy* c, uint64_t end) override {
    if (end <= c->counted) return;
    std::lock_guard<std::mutex> hold(lock_);
    written_since_look_ += end - c->counted;
    if (known_) used_ += folder_units(end) - folder_units(c->counted);
    c->counted = end;
  }

  void freed(uint64_t bytes) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!known_) return;
    used_ = bytes > used_ ? 0 : used_ - bytes;
  }

  void removed(const struct stat& st) override {
    freed(S_ISDIR(st.st_mode) ? FOLDER_UNIT : folder_units(static_cast<uint64_t>(st.st_size)));
  }

  void forget() override {
    std::lock_guard<std::mutex> hold(lock_);
    known_ = false;
    looked_ = false;
  }

 private:
  // What the folder open at fd holds by the volume's rules: walked once,
  // then kept. 0, or ENOMEDIUM when the folder is gone, or another error
  // with *problem when it or something below it cannot be read.
  int used_now(int fd, const measure_ask& ask, uint64_t* used, volume_problem* problem) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!known_) {
      uint64_t total = 0;
      std::string where;
      if (int rc = platform::tree_walk(fd, true, count_folder, &total, &where, nullptr,
                                       ask.left_overs)) {
        // A folder removed since it was opened is gone; any other failure,
        // at the root too, is a failure.
        if (where.empty() && volume_absent(rc)) return ENOMEDIUM;
        if (problem) *problem = volume_problem{rc, where};
        return rc;
      }
      used_ = total + ask.unseen_units;  // the walk does not see unnamed copies
      known_ = true;
    }
    *used = used_;
    return 0;
  }

  const uint64_t capacity_;
  // Main and writer thread, under lock_: the bytes in use, while known.
  std::mutex lock_;
  bool known_ = false;
  uint64_t used_ = 0;
  // Writer thread (and forget, between copies): whether the drive was
  // looked at since the volume was taken, and what was written since.
  bool looked_ = false;
  uint64_t written_since_look_ = 0;
};

}  // namespace

std::unique_ptr<volume_kind> make_folder_volume(const std::string& dir, uint64_t capacity) {
  return std::make_unique<folder_volume>(dir, capacity);
}

}  // namespace pako::volume
