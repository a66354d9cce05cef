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

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/mount_table.h"
#include "platform/sys.h"
#include "platform/volume_kinds.h"

namespace pako::platform {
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

constexpr long EXT_MAGIC = 0xEF53;
constexpr long FAT_MAGIC = 0x4d44;
constexpr long EXFAT_MAGIC = 0x2011BAB0;
constexpr long NTFS_MAGIC = 0x5346544e;   // the old kernel driver
constexpr long NTFS3_MAGIC = 0x7366746e;  // ntfs3
constexpr long FUSE_MAGIC = 0x65735546;

// What PAKO knows of the file system of a mount.
struct fs_facts {
  fs_family family = fs_family::OTHER;
  bool stable_ids = true;
  uint64_t root_entries = 0;  // of a root directory of fixed size; 0: none
};

// The first sector of the device whose file system is mounted with device
// number dev (a block device's own number), when it can be read.
bool read_boot_sector(uint64_t dev, unsigned char boot[512]) {
  std::string mounts, source;
  if (read_mountinfo(&mounts) != 0 || !mount_source_of_device(mounts, dev, &source)) return false;
  int fd = sys.openat(AT_FDCWD, source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) return false;
  ssize_t n = sys.read(fd, boot, 512);
  sys.close(fd);
  return n == 512;
}

// FAT12 and FAT16 hold a fixed number of root entries (the boot sector's
// count at offset 17); FAT32 says 0 there and grows its root.
uint64_t fat_root_entries(const unsigned char boot[512]) {
  return static_cast<uint64_t>(boot[17]) | static_cast<uint64_t>(boot[18]) << 8;
}

fs_family family_of_boot(const unsigned char boot[512]) {
  const char* b = reinterpret_cast<const char*>(boot);
  if (!memcmp(b + 3, "EXFAT   ", 8)) return fs_family::EXFAT;
  if (!memcmp(b + 3, "NTFS    ", 8)) return fs_family::NTFS;
  if (!memcmp(b + 54, "FAT1", 4) || !memcmp(b + 82, "FAT32", 5)) return fs_family::FAT;
  return fs_family::FUSE_UNKNOWN;
}

// The file system open at fd: its kind, whether its inode numbers name
// files, and the size of a fixed root directory. Through FUSE the kind
// comes from the device's boot sector, where it can be read.
fs_facts facts_at(int fd) {
  fs_facts f;
  struct statfs sf;
  struct stat st;
  if (sys.fstatfs(fd, &sf) != 0 || sys.fstat(fd, &st) != 0) return f;
  unsigned char boot[512];
  switch (static_cast<long>(sf.f_type)) {
    case EXT_MAGIC: f.family = fs_family::EXT; break;
    case EXFAT_MAGIC: f.family = fs_family::EXFAT; break;
    case NTFS_MAGIC:
    case NTFS3_MAGIC: f.family = fs_family::NTFS; break;
    case FAT_MAGIC:
      f.family = fs_family::FAT;
      if (read_boot_sector(st.st_dev, boot) && family_of_boot(boot) == fs_family::FAT)
        f.root_entries = fat_root_entries(boot);
      break;
    case FUSE_MAGIC:
      f.stable_ids = false;
      f.family = fs_family::FUSE_UNKNOWN;
      if (!read_boot_sector(st.st_dev, boot)) break;
      f.family = family_of_boot(boot);
      if (f.family == fs_family::FAT) f.root_entries = fat_root_entries(boot);
      break;
    default: break;
  }
  return f;
}

// The entries of a FAT root directory taken now: each name one and a
// long-name entry for every 13 characters (bytes, never fewer), and one
// for a volume label.
uint64_t root_entries_used(int fd) {
  int dup = sys.openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dup < 0) return 0;
  DIR* dir = sys.fdopendir(dup);
  if (!dir) {
    sys.close(dup);
    return 0;
  }
  uint64_t used = 1;
  while (struct dirent* e = sys.readdir(dir)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    used += 1 + (strlen(e->d_name) + 12) / 13;
  }
  sys.closedir(dir);
  return used;
}

class mounted_volume : public volume {
 public:
  using volume::volume;
  volume_limits limits() const override { return limits_; }

  int present(volume_id* id) const override {
    std::string path;
    uint64_t mount_id = 0;
    if (int rc = mount_path(&path, &mount_id)) return rc;
    bool mount_root = false, is_dir = false;
    volume_id got;
    if (int rc = look_from_parent(path, &got, &mount_root, &is_dir)) return rc;
    if (!is_dir) return ENOTDIR;  // a symbolic link in its place, say
    if (!mount_root) return ENOMEDIUM;
    if (!ours(got)) return readable(id);  // opened: the mount must be the one found
    *id = got;
    return 0;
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

  int measure_at(int fd, const volume_id& id, uint64_t in_use_limit, volume_space* out,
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
    // copies wait for the commit): no walk per file then. Unnamed copies
    // are on the volume too, where no walk sees them.
    const uint64_t unseen = unseen_bytes_;
    if (unseen > in_use_limit || (past_ > in_use_limit && pending_count() > 0)) {
      out->in_use = std::max(past_, unseen);
      return 0;
    }
    taken_count count{0, in_use_limit};
    std::string where;
    if (int rc = tree_walk(fd, true, count_taken, &count, &where)) {
      if (where.empty() && volume_absent(rc)) return ENOMEDIUM;
      if (problem) *problem = volume_problem{rc, where};
      return rc;
    }
    out->in_use = count.used + unseen;
    if (count.used > in_use_limit) past_ = count.used;
    return 0;
  }

  void note_removed(const struct stat&) override { past_ = 0; }
  void forget() override { past_ = 0; }

 private:
  volume_limits limits_;  // main thread: set by each measure
  // Main thread: what is known of the file system of the volume facts_of_.
  fs_facts facts_;
  volume_id facts_of_;
  bool facts_known_ = false;
  // Main thread: what a walk of the volume taken found in use, once that
  // was past the limit it was asked for; 0 when not known.
  uint64_t past_ = 0;
};

class mount_point_volume : public mounted_volume {
 public:
  using mounted_volume::mounted_volume;
  std::string lock_key() const override {
    char resolved[PATH_MAX];
    if (sys.realpath(place().c_str(), resolved)) return std::string("dir:") + resolved;
    return "dir:" + place();
  }

 protected:
  int mount_path(std::string* path, uint64_t* mount_id) const override {
    *path = place();
    *mount_id = 0;
    return 0;
  }
};

class device_volume : public mounted_volume {
 public:
  device_volume(char letter, const std::string& variable, const std::string& path,
                uint64_t device)
      : mounted_volume(letter, variable, path), device_(device) {}
  // /dev/sdb1 and its /dev/disk/by-* links are one drive.
  std::string lock_key() const override { return "block:" + std::to_string(device_); }
  bool held_by_file_on(uint64_t dev) const override {
    return dev == device_ || mounted_volume::held_by_file_on(dev);
  }

 protected:
  // Found through the mount table, wherever it is mounted.
  std::string swap_watch_dir() const override { return ""; }
  int mount_path(std::string* path, uint64_t* mount_id) const override {
    // A mount table that cannot be read says nothing of the device.
    std::string mounts;
    if (int rc = read_mountinfo(&mounts)) return rc;
    return mount_of_device(mounts, device_, path, mount_id) ? 0 : ENOMEDIUM;
  }
  bool ours(const volume_id& id) const override { return id.dev == device_; }
  // Something else mounted over the device's file system hides it. (Its
  // files carry the device's number, except on file systems such as btrfs
  // that number themselves; there the mount must be the one found.)
  bool ours_at(int fd, const volume_id& id, uint64_t mount_id) const override {
    return id.dev == device_ || on_mount(fd, mount_id);
  }

 private:
  const uint64_t device_;
};

}  // namespace

std::unique_ptr<volume> make_mount_volume(char letter, const std::string& variable,
                                          const std::string& dir) {
  return std::make_unique<mount_point_volume>(letter, variable, dir);
}

std::unique_ptr<volume> make_device_volume(char letter, const std::string& variable,
                                           const std::string& path, uint64_t device) {
  return std::make_unique<device_volume>(letter, variable, path, device);
}

}  // namespace pako::platform
