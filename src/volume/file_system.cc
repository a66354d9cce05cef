#include "volume/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "platform/sys.h"
#include "volume/medium.h"
#include "volume/mount_table.h"

namespace pako::volume {

using platform::sys;

namespace {

constexpr long EXT_MAGIC = 0xEF53;
constexpr long FAT_MAGIC = 0x4d44;
constexpr long EXFAT_MAGIC = 0x2011BAB0;
constexpr long NTFS_MAGIC = 0x5346544e;   // the old kernel driver
constexpr long NTFS3_MAGIC = 0x7366746e;  // ntfs3
constexpr long FUSE_MAGIC = 0x65735546;

// The device a file system with device number dev (a block device's own
// number, or the number FUSE gives a mount) is mounted from, as the mount
// table names it; "" when it cannot be told.
std::string device_of(uint64_t dev) {
  std::string mounts, source;
  if (read_mountinfo(&mounts) != 0 || !mount_source_of_device(mounts, dev, &source)) return "";
  return source;
}

// The kind of file system libblkid finds on the device.
fs_family family_of_type(const std::string& type) {
  if (type == "exfat") return fs_family::EXFAT;
  if (type == "ntfs") return fs_family::NTFS;
  if (type == "vfat" || type == "msdos") return fs_family::FAT;
  if (type == "ext2" || type == "ext3" || type == "ext4") return fs_family::EXT;
  return fs_family::FUSE_UNKNOWN;
}

// FAT12 and FAT16 hold a fixed number of root entries (the boot sector's
// count at offset 17), which no probe reports; FAT32 says 0 there and
// grows its root.
uint64_t fat_root_entries(const std::string& device) {
  unsigned char boot[512];
  int fd = sys.openat(AT_FDCWD, device.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) return 0;
  ssize_t n = sys.read(fd, boot, sizeof boot);
  sys.close(fd);
  if (n != sizeof boot) return 0;
  return static_cast<uint64_t>(boot[17]) | static_cast<uint64_t>(boot[18]) << 8;
}

// What a probe of the device tells of a FAT file system: whether its root
// is of fixed size (FAT12 and FAT16), and then how many entries it holds.
void fat_facts(const std::string& device, const medium_facts& m, fs_facts* f) {
  if (m.version != "FAT32") f->root_entries = fat_root_entries(device);
}

}  // namespace

fs_facts facts_at(int fd) {
  fs_facts f;
  struct statfs sf;
  struct stat st;
  if (sys.fstatfs(fd, &sf) != 0 || sys.fstat(fd, &st) != 0) return f;
  medium_facts m;
  std::string device;
  switch (static_cast<long>(sf.f_type)) {
    case EXT_MAGIC: f.family = fs_family::EXT; break;
    case EXFAT_MAGIC: f.family = fs_family::EXFAT; break;
    case NTFS_MAGIC:
    case NTFS3_MAGIC: f.family = fs_family::NTFS; break;
    case FAT_MAGIC:
      f.family = fs_family::FAT;
      device = device_of(st.st_dev);
      if (!device.empty() && medium_probe(device, &m) == 0 && family_of_type(m.type) == f.family)
        fat_facts(device, m, &f);
      break;
    case FUSE_MAGIC:
      // What FUSE serves is told by the device it is mounted from.
      f.stable_ids = false;
      f.family = fs_family::FUSE_UNKNOWN;
      device = device_of(st.st_dev);
      if (device.empty() || medium_probe(device, &m) != 0) break;
      f.family = family_of_type(m.type);
      // ext through FUSE (fuse2fs) stores files as its own driver sees fit.
      if (f.family == fs_family::EXT) f.family = fs_family::FUSE_UNKNOWN;
      if (f.family == fs_family::FAT) fat_facts(device, m, &f);
      break;
    default: break;
  }
  return f;
}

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

namespace {

// File systems whose syncfs writes every file's data and metadata and
// commits them to the medium: the local ones with a sync of their own.
// FUSE (exFAT, NTFS) and the rest get an fsync per file.
constexpr long SYNCFS_TYPES[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x01021994,  // tmpfs: memory is its medium
};

// syncfs reports the write errors of the file system since Linux 5.8;
// before, it could return 0 over a lost write.
bool kernel_reports_syncfs_errors() {
  struct utsname u;
  if (sys.uname(&u) != 0 || strcmp(u.sysname, "Linux") != 0) return false;
  unsigned major = 0, minor = 0;
  if (sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

}  // namespace

bool syncfs_enough(int fd) {
  static const bool reports = kernel_reports_syncfs_errors();
  struct statfs st;
  if (!reports || sys.fstatfs(fd, &st) != 0) return false;
  return std::find(std::begin(SYNCFS_TYPES), std::end(SYNCFS_TYPES),
                   static_cast<long>(st.f_type)) != std::end(SYNCFS_TYPES);
}

int drop_medium_cache(int fd, std::string* medium) {
  struct statfs sf;
  struct stat st;
  if (sys.fstatfs(fd, &sf) != 0 || sys.fstat(fd, &st) != 0) return errno;
  if (static_cast<long>(sf.f_type) != FUSE_MAGIC) return 0;
  std::string mounts, source;
  if (int rc = read_mountinfo(&mounts)) {
    *medium = "the mount table";
    return rc;
  }
  // A source that is no file (the daemon keeps what it is given itself)
  // has no cache of the kernel's in front of it.
  struct stat src;
  if (!mount_source_of_device(mounts, st.st_dev, &source) || source.empty() || source[0] != '/' ||
      sys.fstatat(AT_FDCWD, source.c_str(), &src, 0) != 0 ||
      !(S_ISBLK(src.st_mode) || S_ISREG(src.st_mode)))
    return 0;
  *medium = source;
  // Written pages are flushed first: a dirty page is not dropped.
  int dev = sys.openat(AT_FDCWD, source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
  if (dev < 0) return errno;
  int rc = sys.fsync(dev) == 0 && sys.drop_cache(dev) == 0 ? 0 : errno;
  sys.close(dev);
  return rc;
}

uint64_t family_max_file_size(fs_family family, uint64_t unit) {
  switch (family) {
    case fs_family::FAT:
      return (uint64_t{1} << 32) - 1;
    case fs_family::EXT: {
      // ext2's block map: 12 direct blocks and three levels of unit / 4
      // pointers, and no more than 2^32 512-byte sectors per file; ext4's
      // extents go further, which this errs below.
      uint64_t p = unit / 4, blocks = 12 + p + p * p + p * p * p;
      uint64_t by_map = blocks * unit, by_sectors = (uint64_t{1} << 32) * 512 - unit;
      return unit >= 1024 ? std::min(by_map, by_sectors) : 0;
    }
    default:
      return 0;
  }
}

uint64_t folder_units(uint64_t bytes) {
  return (bytes + FOLDER_UNIT - 1) / FOLDER_UNIT * FOLDER_UNIT;
}

namespace {

// FAT's hidden and system attributes.
constexpr uint32_t FAT_HIDDEN = 0x02;
constexpr uint32_t FAT_SYSTEM = 0x04;

}  // namespace

bool fat_attributes_known(int dirfd) {
  uint32_t bits;
  return sys.fat_attributes(dirfd, &bits) == 0;
}

bool fat_hidden(int dirfd, const char* name) {
  int fd = sys.openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  uint32_t bits = 0;
  bool hidden = sys.fat_attributes(fd, &bits) == 0 && (bits & (FAT_HIDDEN | FAT_SYSTEM));
  sys.close(fd);
  return hidden;
}

std::string leaf_of(const char* name) {
  const char* leaf = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\') leaf = p + 1;
  return leaf;
}

bool name_refused(int error) {
  return error == ENOENT || error == EINVAL || error == EILSEQ || error == ENAMETOOLONG;
}

bool volume_spent(int error) {
  return error == EROFS || error == ENOSPC || error == EDQUOT || error == EMLINK;
}

}  // namespace pako::volume
