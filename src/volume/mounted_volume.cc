// Volumes that are file systems mounted by the system: the one on a mount
// point, and the one mounted from a block device wherever it is. Their
// space comes from statvfs; a bare mount point is an empty drive.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/error.h"
#include "platform/sys.h"
#include "volume/kinds.h"
#include "volume/volume_copy.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::sys;
using platform::walk_entry;
using platform::walk_step;
using platform::WALK_ON;
using platform::WALK_SKIP;
using platform::WALK_STOP;

namespace {

// What the files and directories on a mounted volume take, as far as the
// blank test needs to know: the walk stops once past the limit.
// lost+found at the root belongs to the file system.
struct taken_count {
  uint64_t used;
  uint64_t limit;
};
walk_step count_taken(void* ctx, const walk_entry& e) {
  const struct stat& st = e.st;
  if (e.depth == 0 && S_ISDIR(st.st_mode) && !strcmp(e.name, "lost+found")) return WALK_SKIP;
  taken_count* c = static_cast<taken_count*>(ctx);
  uint64_t blocks = static_cast<uint64_t>(st.st_blocks) * 512;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  c->used += S_ISDIR(st.st_mode) ? blocks : std::max(blocks, size);
  return c->used > c->limit ? WALK_STOP : WALK_ON;
}

class mounted_volume : public volume_kind {
 public:
  using volume_kind::volume_kind;

  int present(volume_id* id) const override {
    std::string path;
    uint64_t mount_id = 0;
    if (int rc = mount_path(&path, &mount_id)) return rc;
    bool mount_root = false, is_dir = false;
    volume_id got;
    if (int rc = look_from_parent(path, &got, &mount_root, &is_dir)) return rc;
    if (!is_dir) return ENOTDIR;  // a symbolic link in its place, say
    if (!mount_root) return ENOMEDIUM;
    if (ours(got)) {
      *id = got;
      return 0;
    }
    // Opened and listed: the mount must be the one found.
    int fd;
    if (int rc = open_root(&fd, id)) return rc;
    return dir_list_check(fd);
  }

 protected:
  // Where the file system is mounted: 0 with *path (and the mount's id
  // where known, else 0), or ENOMEDIUM.
  virtual int mount_path(std::string* path, uint64_t* mount_id) const = 0;
  // Whether what is at the mount point is the volume by its device alone.
  virtual bool ours(const volume_id&) const { return true; }
  // The same when the device alone cannot tell (the mount open at fd).
  virtual bool ours_at(int, const volume_id& id, uint64_t) const { return ours(id); }

  int open_root(int* fd, volume_id* id) const override {
    std::string path;
    uint64_t mount_id = 0;
    if (int rc = mount_path(&path, &mount_id)) return rc;
    if (int rc = open_nofollow(path, fd)) return rc;
    bool mount_root = false;
    int rc = mount_facts(*fd, id, &mount_root);
    if (!rc && !mount_root) rc = ENOMEDIUM;
    if (!rc && !ours_at(*fd, *id, mount_id)) rc = ENOMEDIUM;
    if (rc) {
      sys.close(*fd);
      *fd = -1;
    }
    return rc;
  }

  int measure(int fd, const volume_id& id, const measure_ask& ask, volume_space* out,
              volume_problem* problem) override {
    struct statvfs st;
    if (sys.fstatvfs(fd, &st) != 0) {
      int rc = error_from_errno();
      if (volume_absent(rc)) return ENOMEDIUM;
      if (problem) *problem = volume_problem{rc, ""};
      return rc;
    }
    uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    uint64_t busy = st.f_blocks > st.f_bfree ? st.f_blocks - st.f_bfree : 0;
    out->free = static_cast<uint64_t>(st.f_bavail) * unit;
    out->total = out->free + busy * unit;
    out->unit = unit;
    out->metadata = true;
    out->read_only = (st.f_flag & ST_RDONLY) != 0;
    // No inodes at all (FAT): names are bounded by space, or by a root
    // directory of fixed size that statvfs does not tell.
    if (st.f_files != 0) out->names = st.f_favail;
    // Once a volume: the kind may cost a look at the device.
    if (!facts_known_ || !same_volume(id, facts_of_)) {
      facts_ = facts_at(fd);
      facts_of_ = id;
      facts_known_ = true;
    }
    const fs_facts& facts = facts_;
    out->family = facts.family;
    limits_.stable_ids = facts.stable_ids;
    limits_.max_file_size = family_max_file_size(out->family, unit);
    if (facts.root_entries) {
      uint64_t used = root_entries_used(fd);
      out->root_entries = facts.root_entries > used ? facts.root_entries - used : 0;
    }
    // Once past a limit, the volume stays past it while PAKO fills it (its
    // copies wait for the commit, or what it wrote there is past the limit
    // by itself): no walk per file, nor per group (a walk lists every name
    // on the volume, so one per group made the run's time grow with the
    // square of its files). What PAKO removes or replaces there makes it
    // look again. Unnamed copies are on the volume too, where no walk sees
    // them.
    const uint64_t in_use_limit = ask.in_use_limit;
    const uint64_t unseen = ask.unseen_bytes;
    const uint64_t own = own_.load(std::memory_order_relaxed);
    if (unseen > in_use_limit ||
        (past_ > in_use_limit && (ask.copies_waiting || own > in_use_limit))) {
      out->in_use = std::max({past_, unseen, own});
      return 0;
    }
    taken_count count{0, in_use_limit};
    std::string where;
    if (int rc = platform::tree_walk(fd, true, count_taken, &count, &where, nullptr,
                                     ask.left_overs)) {
      if (where.empty() && volume_absent(rc)) return ENOMEDIUM;
      if (problem) *problem = volume_problem{rc, where};
      return rc;
    }
    out->in_use = count.used + unseen;
    if (count.used > in_use_limit) past_ = count.used;
    return 0;
  }

  // Writer thread while a copy is written; each copy's count is its own.
  void grew(volume_copy* c, uint64_t end) override {
    if (end <= c->counted) return;
    own_.fetch_add(end - c->counted, std::memory_order_relaxed);
    c->counted = end;
  }
  // A copy discarded, or a file a copy replaced: what is left is still
  // past the limit when PAKO's own copies alone are.
  void freed(uint64_t bytes) override {
    past_ = past_ > bytes ? past_ - bytes : 0;
    const uint64_t own = own_.load(std::memory_order_relaxed);
    own_.store(own > bytes ? own - bytes : 0, std::memory_order_relaxed);
  }
  void removed(const struct stat&) override { forget(); }
  void forget() override {
    past_ = 0;
    own_.store(0, std::memory_order_relaxed);
  }

 private:
  // Main thread: what is known of the file system of the volume facts_of_.
  fs_facts facts_;
  volume_id facts_of_;
  bool facts_known_ = false;
  // Main thread: what a walk of the volume taken found in use, once that
  // was past the limit it was asked for; 0 when not known.
  uint64_t past_ = 0;
  // The bytes of the copies PAKO wrote onto the volume taken (the writer
  // thread adds, the main thread reads and clears between copies).
  std::atomic<uint64_t> own_{0};
};

class mount_point_volume : public mounted_volume {
 public:
  explicit mount_point_volume(const std::string& dir)
      : mounted_volume(drive_kind::MOUNT_POINT, dir) {}

 protected:
  int mount_path(std::string* path, uint64_t* mount_id) const override {
    *path = place();
    *mount_id = 0;
    return 0;
  }
};

class device_volume : public mounted_volume {
 public:
  device_volume(const std::string& path, uint64_t device)
      : mounted_volume(drive_kind::DEVICE, path, device) {}

 protected:
  int mount_path(std::string* path, uint64_t* mount_id) const override {
    // A mount table that cannot be read says nothing of the device.
    std::string mounts;
    if (int rc = read_mountinfo(&mounts)) return rc;
    return mount_of_device(mounts, device(), path, mount_id) ? 0 : ENOMEDIUM;
  }
  bool ours(const volume_id& id) const override { return id.dev == device(); }
  // Something else mounted over the device's file system hides it. (Its
  // files carry the device's number, except on file systems such as btrfs
  // that number themselves; there the mount must be the one found.)
  bool ours_at(int fd, const volume_id& id, uint64_t mount_id) const override {
    return id.dev == device() || on_mount(fd, mount_id);
  }
};

}  // namespace

std::unique_ptr<volume_kind> make_mount_volume(const std::string& dir) {
  return std::make_unique<mount_point_volume>(dir);
}

std::unique_ptr<volume_kind> make_device_volume(const std::string& path, uint64_t device) {
  return std::make_unique<device_volume>(path, device);
}

}  // namespace pako::volume
