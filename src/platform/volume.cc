// What every kind of volume shares: the root held while the volume is in
// use, the copy under a temporary name, the drives of the run.
#include "platform/volume.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/mount_table.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "platform/volume_kinds.h"

namespace pako::platform {

namespace {

// Writes are sent to the medium in whole windows of this many bytes (the
// tail of a file goes with its flush).
constexpr off_t WRITEBACK_WINDOW = 1 << 20;

// Writes all n bytes, over short writes. Returns 0, or an error number with
// *done what was written.
int write_all(int h, const char* p, uint32_t n, uint32_t* done) {
  while (*done < n) {
    ssize_t w = sys.write(h, p + *done, n - *done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return error_from_errno();
    }
    if (w == 0) return ENOSPC;
    *done += static_cast<uint32_t>(w);
  }
  return 0;
}

}  // namespace

bool same_volume(const volume_id& a, const volume_id& b) {
  return a.mount_id == b.mount_id && a.dev == b.dev && a.ino == b.ino && a.born == b.born;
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

volume::volume(char letter, std::string variable, std::string place)
    : letter_(letter), variable_(std::move(variable)), place_(std::move(place)) {}

volume::~volume() { release(); }

int volume::readable(volume_id* id) const {
  int fd;
  if (int rc = open_root(&fd, id)) return rc;
  return dir_readable(fd) ? 0 : EIO;
}

int volume::open(int* fd) const {
  volume_id id;
  return open_root(fd, &id);
}

int volume::root(int* fd) {
  if (root_fd_ < 0) {
    if (int rc = open_root(&root_fd_, &root_id_)) {
      root_fd_ = -1;
      return rc;
    }
    taken_ = true;
  }
  *fd = root_fd_;
  return 0;
}

void volume::release() {
  if (root_fd_ >= 0) sys.close(root_fd_);
  root_fd_ = -1;
  forget();
}

int volume::measure(uint64_t in_use_limit, volume_space* out, volume_problem* problem) {
  *out = volume_space{};
  // The volume in the drive may have changed since the root was opened.
  if (root_fd_ >= 0) {
    volume_id now;
    if (present(&now) != 0 || !same_volume(now, root_id_)) release();
  }
  int fd;
  if (int rc = root(&fd)) return rc;
  int rc = measure_at(fd, root_id_, in_use_limit, out, problem);
  out->id = root_id_;
  return rc;
}

int volume::copy_begin(const std::string& leaf, volume_copy* c) {
  *c = volume_copy{};
  // "X:" in a name on a drive would name another drive.
  if (leaf.find(':') != std::string::npos) return EINVAL;
  int fd;
  if (int rc = root(&fd)) return rc;
  return temp_create_at(fd, leaf.c_str(), &c->temp);
}

int volume::copy_write(volume_copy* c, const void* buf, uint32_t n, uint32_t* stored) {
  uint32_t fit = n, done = 0;
  const int h = c->temp.fd;
  int rc = copy_fit(c, n, &fit);
  if (rc == 0) rc = write_all(h, static_cast<const char*>(buf), fit, &done);
  // Send what was written on its way a window at a time, so that the flush
  // at the end of the copy waits for the last window only. Per chunk, each
  // small request costs the device a round trip of its own.
  if (done > 0) {
    off_t end = sys.lseek(h, 0, SEEK_CUR);
    if (end >= 0) copy_grew(c, static_cast<uint64_t>(end));
    if (end >= static_cast<off_t>(done)) {
      off_t from = (end - done) / WRITEBACK_WINDOW * WRITEBACK_WINDOW;
      off_t to = end / WRITEBACK_WINDOW * WRITEBACK_WINDOW;
      if (to > from) sys.start_writeback(h, from, to - from);
    }
  }
  if (rc == 0 && done < n) rc = ENOSPC;
  *stored = done;
  return rc;
}

int volume::copy_commit(volume_copy* c, file_identity* made) {
  temp_outcome done;
  int rc = temp_commit(&c->temp, made, &done);
  if (done.replaced) freed(folder_units(done.replaced_size));
  if (!done.renamed) freed(folder_units(c->counted));
  c->counted = 0;
  return rc;
}

void volume::copy_discard(volume_copy* c) {
  if (temp_discard(&c->temp)) freed(folder_units(c->counted));
  c->counted = 0;
}

void volume::sweep_left_overs() {
  int fd;
  if (root(&fd) != 0) return;
  uint64_t bytes = 0;
  temporaries_sweep_at(fd, &bytes);
  if (bytes) forget();
}

namespace {

constexpr int DRIVE_COUNT = 26;

// The drives of the run, made from the environment on first use, main
// thread (before the writer thread starts; read-only afterwards).
// Process-wide because a name like "B:X" may name any drive wherever a
// name is resolved (sources, the log), not only the target.
struct drive_registry {
  bool loaded = false;
  std::unique_ptr<volume> drive[DRIVE_COUNT];
  drive_failure failure[DRIVE_COUNT];
};
drive_registry registry;

std::string absolute_root(const char* value) {
  std::string root = value;
  if (root[0] != '/') {
    // Relative to where we started: later host chdirs must not move a drive.
    char buf[PATH_MAX];
    if (sys.getcwd(buf, sizeof buf)) root = std::string(buf) + "/" + root;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// The drive's directory as it stands at start-up, every symbolic link on
// the way resolved once; later lookups never follow one. A folder volume's
// directory may be missing then: its parent is resolved instead.
std::string resolved_root(const std::string& root, bool folder, int* error) {
  char buf[PATH_MAX];
  if (sys.realpath(root.c_str(), buf)) return buf;
  *error = error_from_errno();
  if (!folder) return root;
  size_t slash = root.rfind('/');
  if (slash == std::string::npos || slash == 0) return root;
  if (!sys.realpath(root.substr(0, slash).c_str(), buf)) return root;
  std::string parent = buf;
  return (parent == "/" ? "" : parent) + root.substr(slash);
}

void load_drive(int i) {
  const char letter = static_cast<char>('A' + i);
  std::string var = std::string("PAKO_DRIVE_") + letter;
  drive_failure& why = registry.failure[i];
  const char* value = env_get(var.c_str());
  if (!value || !*value) {
    why.kind = drive_failure::UNMAPPED;
    return;
  }
  int error = 0;
  if (const char* size = env_get((var + "_SIZE").c_str())) {
    uint64_t bytes = 0;
    std::string root = resolved_root(absolute_root(value), true, &error);
    why.value = root;
    if (!parse_size(size, &bytes)) {
      why.kind = drive_failure::BAD_SIZE;
      return;
    }
    registry.drive[i] = make_folder_volume(letter, var, root, bytes / FOLDER_UNIT * FOLDER_UNIT);
    return;
  }
  std::string root = resolved_root(absolute_root(value), false, &error);
  why.value = root;
  // A mount point, or the device whose file system is the volume.
  struct stat st;
  if (error == 0 && sys.fstatat(AT_FDCWD, root.c_str(), &st, 0) != 0) error = error_from_errno();
  if (error == 0 && S_ISBLK(st.st_mode)) {
    registry.drive[i] = make_device_volume(letter, var, root, st.st_rdev);
    return;
  }
  if (error == 0 && !S_ISDIR(st.st_mode)) error = ENOTDIR;
  if (error) {
    why.kind = drive_failure::BAD_VALUE;
    why.error = error;
    return;
  }
  registry.drive[i] = make_mount_volume(letter, var, root);
}

}  // namespace

volume* volume_of_drive(char letter, drive_failure* why) {
  if (!registry.loaded) {
    registry.loaded = true;
    for (int i = 0; i < DRIVE_COUNT; i++) load_drive(i);
  }
  if (letter < 'A' || letter > 'Z') {
    if (why) *why = drive_failure{drive_failure::UNMAPPED, 0, ""};
    return nullptr;
  }
  const int i = letter - 'A';
  if (why) *why = registry.failure[i];
  return registry.drive[i].get();
}

void volumes_reset() { registry = drive_registry{}; }

}  // namespace pako::platform
