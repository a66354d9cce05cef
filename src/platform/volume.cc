// What every kind of volume shares: the root held while the volume is in
// use, the copy under a temporary name, the drives of the run.
#include "platform/volume.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/utsname.h>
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
// tail of a file goes with its flush): a large file's dirty pages stay few
// and the medium works while the copy goes on; files smaller than a window
// are left to the volume's one flush, which writes them all together.
constexpr off_t WRITEBACK_WINDOW = 8 << 20;

uint64_t mix(uint64_t h, uint64_t w) {
  h ^= w * 0x87c37b91114253d5u;
  h = (h << 31) | (h >> 33);
  return h * 0x4cf5ad432745937fu;
}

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

// A descriptor of the copy for reading: an unnamed one's own (not to be
// closed), a named one opened afresh. -1 and errno when it cannot be.
int copy_reopen(const temp_file& t) {
  if (t.unnamed) return t.fd;
  return sys.openat(t.dirfd, t.name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0);
}

}  // namespace

void byte_sum::add(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0 && tail_bytes > 0 && tail_bytes < 8) {
    tail |= uint64_t{*p++} << (8 * tail_bytes++);
    n--;
  }
  if (tail_bytes == 8) {
    h = mix(h, tail);
    tail = 0;
    tail_bytes = 0;
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = mix(h, w);
  }
  while (n > 0) {
    tail |= uint64_t{*p++} << (8 * tail_bytes++);
    n--;
  }
}

uint64_t byte_sum::value() const { return mix(h, tail ^ (uint64_t(tail_bytes) << 61)); }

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

bool volume_absent(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENOMEDIUM || error == ELOOP;
}

int volume::readable(volume_id* id) const {
  int fd;
  if (int rc = open_root(&fd, id)) return rc;
  return dir_list_check(fd);
}

int volume::open(int* fd) const {
  volume_id id;
  return open_root(fd, &id);
}

int volume::root(int* fd) {
  if (root_fd_ < 0) {
    // Armed first: a change after it, even during the open, is seen.
    drive_watch_stop(&swap_watch_);
    std::string dir = swap_watch_dir();
    swap_watch_ = drive_watch_path(dir.empty() ? nullptr : dir.c_str());
    if (int rc = open_root(&root_fd_, &root_id_)) {
      drive_watch_stop(&swap_watch_);
      root_fd_ = -1;
      return rc;
    }
    taken_ = true;
  }
  *fd = root_fd_;
  return 0;
}

bool volume::swapped() const {
  if (root_fd_ < 0 || (!swap_seen_ && !drive_changed(&swap_watch_))) return false;
  volume_id now;
  // What the watch saw is read away: a swap found stays found until the
  // root is let go.
  swap_seen_ = present(&now) != 0 || !same_volume(now, root_id_);
  return swap_seen_;
}

void volume::release() {
  // Copies still waiting had no commit: they are not on the volume.
  discard_pending();
  drive_watch_stop(&swap_watch_);
  swap_seen_ = false;
  if (root_fd_ >= 0) sys.close(root_fd_);
  root_fd_ = -1;
  grouped_ = -1;
  forget();
}

int volume::measure(uint64_t in_use_limit, volume_space* out, volume_problem* problem) {
  *out = volume_space{};
  // The volume in the drive may have changed since the root was opened.
  // Copies waiting for their commit hold it until then.
  if (pending_.empty() && swapped()) release();
  int fd;
  int rc = root(&fd);
  if (rc == 0) rc = measure_at(fd, root_id_, in_use_limit, out, problem);
  out->id = root_id_;
  // What cannot be looked at is no empty drive: waiting would wait for ever.
  if (rc && !volume_absent(rc) && problem && problem->error == 0) *problem = volume_problem{rc, ""};
  return rc;
}

int volume::copy_begin(const std::string& leaf, volume_copy* c, bool verify,
                       file_identity* existing) {
  *c = volume_copy{};
  c->verify = verify;
  if (existing) *existing = file_identity{};
  // "X:" in a name on a drive would name another drive.
  if (leaf.find(':') != std::string::npos) return EINVAL;
  int fd;
  if (int rc = root(&fd)) return rc;
  return temp_create_at(fd, leaf.c_str(), &c->temp, existing, commits_in_groups());
}

int volume::copy_write(volume_copy* c, const void* buf, uint32_t n, uint32_t* stored) {
  uint32_t fit = n, done = 0;
  const int h = c->temp.fd;
  int rc = copy_fit(c, n, &fit);
  if (rc == 0) rc = file_write(h, buf, fit, &done);
  if (c->verify) c->sum.add(buf, done);
  if (c->temp.unnamed && done > 0) {
    unseen_bytes_ += done;
    unseen_units_ += folder_units(c->written + done) - folder_units(c->written);
    c->unseen += done;
  }
  c->written += done;
  if (done > 0) copy_grew(c, c->written);
  if (rc == 0 && done < n) rc = ENOSPC;
  *stored = done;
  return rc;
}

// Per chunk, each small request would cost the device a round trip of its
// own: whole windows only.
void volume::copy_send(volume_copy* c, uint64_t end) {
  const off_t to = static_cast<off_t>(end) / WRITEBACK_WINDOW * WRITEBACK_WINDOW;
  const off_t from = static_cast<off_t>(c->sent);
  if (to <= from) return;
  sys.start_writeback(c->temp.fd, from, to - from);
  c->sent = static_cast<uint64_t>(to);
}

int volume::copy_finish(volume_copy* c) {
  if (int rc = temp_close(&c->temp)) {
    copy_discard(c);
    return rc;
  }
  unnamed_ += c->temp.unnamed;
  pending_.push_back(std::move(*c));
  *c = volume_copy{};
  return 0;
}

size_t volume::unnamed_budget() {
  // Read once: a limit lowered later is met by the shortage errors.
  static const size_t budget = [] {
    struct rlimit limit;
    if (sys.getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return size_t{256};
    return std::min<size_t>(MAX_PENDING, limit.rlim_cur / 4);
  }();
  return budget;
}

bool volume::group_full() const {
  return pending_.size() >= MAX_PENDING || unnamed_ >= unnamed_budget();
}

void volume::unseen_gone(volume_copy* c) {
  unseen_bytes_ -= c->unseen;
  unseen_units_ -= folder_units(c->unseen);
  c->unseen = 0;
}

void volume::copy_discard(volume_copy* c) {
  unseen_gone(c);
  if (temp_discard(&c->temp)) freed(folder_units(c->counted));
  c->counted = 0;
}

const volume_copy* volume::pending_leaf(const std::string& leaf) const {
  for (const volume_copy& c : pending_)
    if (c.temp.leaf == leaf) return &c;
  return nullptr;
}

void volume::discard_pending() {
  for (volume_copy& c : pending_) copy_discard(&c);
  pending_.clear();
  unnamed_ = 0;
}

bool volume::syncfs_enough(int fd) const {
  static const bool reports = kernel_reports_syncfs_errors();
  struct statfs st;
  if (!reports || sys.fstatfs(fd, &st) != 0) return false;
  return std::find(std::begin(SYNCFS_TYPES), std::end(SYNCFS_TYPES),
                   static_cast<long>(st.f_type)) != std::end(SYNCFS_TYPES);
}

bool volume::commits_in_groups() {
  if (root_fd_ < 0) return false;
  if (grouped_ < 0) grouped_ = syncfs_enough(root_fd_) ? 1 : 0;
  return grouped_ == 1;
}

void volume::flush_pending(std::vector<int>* errors) {
  errors->assign(pending_.size(), 0);
  if (pending_.empty()) return;
  const int dirfd = pending_[0].temp.dirfd;
  if (syncfs_enough(dirfd)) {
    if (sys.syncfs(dirfd) != 0) errors->assign(pending_.size(), error_from_errno());
    return;
  }
  for (size_t i = 0; i < pending_.size(); i++) {
    const temp_file& t = pending_[i].temp;
    int fd = copy_reopen(t);
    if (fd < 0 || sys.fsync(fd) != 0) (*errors)[i] = error_from_errno();
    if (fd >= 0 && !t.unnamed && sys.close(fd) != 0 && (*errors)[i] == 0)
      (*errors)[i] = error_from_errno();
  }
}

bool volume::read_back_matches(const volume_copy& c, std::vector<char>* buffer) {
  int fd = copy_reopen(c.temp);
  if (fd < 0 || (c.temp.unnamed && sys.lseek(fd, 0, SEEK_SET) != 0)) return false;
  // Flushed pages are clean: dropped, they are read again from the medium.
  sys.drop_cache(fd);
  byte_sum sum;
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    ssize_t got = sys.read(fd, buffer->data(), buffer->size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    sum.add(buffer->data(), static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  if (!c.temp.unnamed) sys.close(fd);
  return ok && total == c.written && sum.value() == c.sum.value();
}

bool volume::commit_one(volume_copy& c, size_t which, bool verify, const replace_check& check,
                        made_list* made_now, std::vector<char>* buffer, commit_result* r) {
  if (r->error == 0 && verify && !read_back_matches(c, buffer)) r->kind = commit_result::DIFFERS;
  // An unnamed copy takes its name, or finds it taken (EEXIST) and is
  // named to replace what stands there as a named copy does.
  if (r->error == 0 && r->kind == commit_result::NOT_FLUSHED && c.temp.unnamed) {
    int rc = temp_link(&c.temp, &r->made);
    const bool linked = rc == 0;
    if (rc == EEXIST) rc = temp_name_now(&c.temp);
    if (!c.temp.unnamed) unseen_gone(&c);  // named: walks see it now
    r->error = rc;
    if (linked) return committed(c, r, made_now);
  }
  // The destination, looked at once for the check and the rename.
  file_identity existing;
  if (r->error == 0 && r->kind == commit_result::NOT_FLUSHED) {
    int look = entry_identify(c.temp.dirfd, c.temp.leaf.c_str(), &existing);
    if (look == ENOENT) existing = file_identity{};
    else if (look != 0) r->error = look;
  }
  if (r->error == 0 && r->kind == commit_result::NOT_FLUSHED && existing.ino != 0) {
    const file_identity* made_from = nullptr;
    for (const auto& [made, origin] : *made_now)
      if (same_file(made, existing)) made_from = origin;
    if (!check(which, existing, made_from)) r->kind = commit_result::REFUSED;
  }
  if (r->error == 0 && r->kind == commit_result::NOT_FLUSHED) {
    temp_outcome done;
    r->error = temp_rename(&c.temp, &r->made, &done, &existing);
    if (done.replaced) freed(folder_units(done.replaced_size));
    if (r->error == 0) return committed(c, r, made_now);
  }
  copy_discard(&c);
  return false;
}

bool volume::committed(volume_copy& c, commit_result* r, made_list* made_now) {
  r->kind = commit_result::COMMITTED;
  made_now->push_back({r->made, &c.origin});
  return true;
}

std::vector<commit_result> volume::commit_pending(bool verify, const replace_check& check) {
  std::vector<commit_result> results(pending_.size());
  if (pending_.empty()) return results;
  const int dirfd = pending_[0].temp.dirfd;
  std::vector<int> errors;
  flush_pending(&errors);
  std::vector<char> buffer(verify ? 1 << 16 : 0);
  made_list made_now;
  bool renamed = false;
  for (size_t i = 0; i < pending_.size(); i++) {
    results[i].error = errors[i];
    renamed |= commit_one(pending_[i], i, verify, check, &made_now, &buffer, &results[i]);
  }
  pending_.clear();
  unnamed_ = 0;
  // The names are on the medium only once their directory is.
  if (renamed && sys.fsync(dirfd) != 0) {
    int rc = error_from_errno();
    for (commit_result& r : results)
      if (r.kind == commit_result::COMMITTED) r = commit_result{commit_result::NOT_FLUSHED, rc, {}};
  }
  return results;
}

int volume::copy_commit(volume_copy* c, file_identity* made) {
  if (int rc = copy_finish(c)) return rc;
  std::vector<commit_result> r =
      commit_pending(false, [](size_t, const file_identity&, const file_identity*) { return true; });
  const commit_result& mine = r.back();
  *made = mine.made;
  if (mine.kind == commit_result::COMMITTED) return 0;
  return mine.kind == commit_result::DIFFERS ? EILSEQ : mine.error;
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
