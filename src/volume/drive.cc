// What PAKO does with the volume in a drive, whatever its kind: the root
// held while the volume is in use, the copy under a temporary name, the
// measurement.
#include "volume/drive.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "base/manifest_text.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "volume/file_system.h"
#include "volume/mount_table.h"
#include "volume/temp_record.h"
#include "volume/volume_kind.h"

namespace pako::volume {

using platform::sys;

namespace {

// Writes are sent to the medium in whole windows of this many bytes (the
// tail of a file goes with its flush): a large file's dirty pages stay few
// and the medium works while the copy goes on; files smaller than a window
// are left to the volume's one flush, which writes them all together.
constexpr off_t WRITEBACK_WINDOW = 8 << 20;

// PAKO's own hidden names in a root: temporaries and the run's marks.
bool hidden_own(const char* name) { return strncmp(name, ".pako-", 6) == 0; }

// Whether the root open at fd holds no name but its file system's
// lost+found and PAKO's own hidden ones; the listing stops at the first
// other, so a full volume costs one read of its directory.
bool bare_root(int fd) {
  int list_fd = sys.openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (list_fd < 0) return false;
  DIR* dir = sys.fdopendir(list_fd);
  if (!dir) {
    sys.close(list_fd);
    return false;
  }
  bool bare = true;
  errno = 0;
  while (const struct dirent* e = sys.readdir(dir)) {
    const char* n = e->d_name;
    if (strcmp(n, ".") && strcmp(n, "..") && strcmp(n, "lost+found") && !hidden_own(n)) {
      bare = false;
      break;
    }
  }
  if (errno) bare = false;
  sys.closedir(dir);
  return bare;
}

// Whether the open log lies on the file system whose device is `dev`: its
// name, given through the drive (A:run.log), may stand in a root that was
// bare when taken.
bool log_on(uint64_t dev) {
  platform::file_id id;
  const int h = base::log_handle();
  return h >= 0 && platform::handle_id(h, &id) == 0 && id.dev == dev;
}

// Whether the destination `leaf` may be taken as absent from a bare root:
// not a name the root may hold after all (lost+found), nor one PAKO
// itself may give there besides the copies (its hidden names, the
// manifest).
bool absent_from_bare(const std::string& leaf) {
  return leaf != "lost+found" && !hidden_own(leaf.c_str()) &&
         strcasecmp(leaf.c_str(), base::MANIFEST_NAME) != 0;
}

}  // namespace

drive::drive(char letter, std::unique_ptr<volume_kind> kind, const needed_files* needed)
    : letter_(letter), kind_(std::move(kind)), left_overs_(left_over_filter(needed)) {}

drive::~drive() {
  release();
  volume_hold_release(&hold_);
}

const std::string& drive::place() const { return kind_->place(); }

int drive::present(volume_id* id) const { return kind_->present(id); }

bool drive::has_lost_found() const { return kind_->kind() != drive_kind::FOLDER; }

void drive::replaced(uint64_t bytes) { kind_->freed(folder_units(bytes)); }

const volume_limits& drive::limits() const { return kind_->limits(); }

void drive::note_removed(const struct stat& st) { kind_->removed(st); }

void drive::remeasure() { kind_->forget(); }

int drive::readable(volume_id* id) const {
  int fd;
  if (int rc = kind_->open_root(&fd, id)) return rc;
  return dir_list_check(fd);
}

int drive::open(int* fd) const {
  volume_id id;
  return kind_->open_root(fd, &id);
}

std::string drive::watched_dir() const {
  return kind_->kind() == drive_kind::FOLDER ? place() : "";
}

bool drive::held_by_file_on(uint64_t dev) const {
  switch (kind_->kind()) {
    case drive_kind::FOLDER:
      return false;
    case drive_kind::DEVICE:
      if (dev == kind_->device()) return true;
      break;
    case drive_kind::MOUNT_POINT:
      break;
  }
  volume_id id;
  return present(&id) == 0 && id.dev == dev;
}

int drive::root(int* fd) {
  if (root_fd_ < 0) {
    // Armed first: a change after it, even during the open, is seen. A
    // device's file system is found through the mount table, wherever it
    // is mounted; the others at the drive's directory.
    drive_watch_stop(&swap_watch_);
    const bool by_table = kind_->kind() == drive_kind::DEVICE;
    swap_watch_ = drive_watch_path(by_table ? nullptr : place().c_str());
    if (int rc = kind_->open_root(&root_fd_, &root_id_)) {
      drive_watch_stop(&swap_watch_);
      root_fd_ = -1;
      return rc;
    }
    taken_ = true;
    said_ = false;
    // One run at a time on the volume, however it is named: held by its
    // name until another takes its place, locked while its root is open.
    if (int rc = root_lock(root_fd_, root_id_, kind_->kind() == drive_kind::FOLDER, &hold_,
                           &fs_lock_fd_, &holder_)) {
      drive_watch_stop(&swap_watch_);
      sys.close(root_fd_);
      root_fd_ = -1;
      return rc;  // taken all the same: a change waits for it to go
    }
    holder_ = 0;
    root_bare_ = bare_root(root_fd_);
  }
  *fd = root_fd_;
  return 0;
}

bool drive::swapped() const {
  if (root_fd_ < 0 || (!swap_seen_ && !drive_changed(&swap_watch_))) return false;
  volume_id now;
  // What the watch saw is read away: a swap found stays found until the
  // root is let go.
  swap_seen_ = present(&now) != 0 || !same_volume(now, root_id_);
  return swap_seen_;
}

void drive::release() {
  // Copies still waiting had no commit: they are not on the volume.
  discard_pending();
  drive_watch_stop(&swap_watch_);
  swap_seen_ = false;
  touched_.clear();
  touched_paths_.clear();
  if (root_fd_ >= 0) {
    temp_marker_remove(root_fd_);  // nothing of this run is left there
    sys.close(root_fd_);
  }
  if (fs_lock_fd_ >= 0) sys.close(fs_lock_fd_);
  root_fd_ = fs_lock_fd_ = -1;
  grouped_ = -1;
  root_bare_ = false;
  log_here_ = -1;
  kind_->forget();
}

measure_ask drive::ask(uint64_t in_use_limit) const {
  measure_ask a;
  a.in_use_limit = in_use_limit;
  a.unseen_bytes = unseen_bytes_;
  a.unseen_units = unseen_units_;
  a.copies_waiting = !pending_.empty();
  a.left_overs = &left_overs_;
  return a;
}

int drive::measure(uint64_t in_use_limit, volume_space* out, volume_problem* problem) {
  *out = volume_space{};
  // The volume in the drive may have changed since the root was opened.
  // Copies waiting for their commit hold it until then.
  if (pending_.empty() && swapped()) release();
  int fd;
  int rc = root(&fd);
  if (rc == 0) rc = kind_->measure(fd, root_id_, ask(in_use_limit), out, problem);
  out->id = root_id_;
  // What cannot be looked at is no empty drive: waiting would wait for ever.
  // (Another run's volume is neither.)
  if (rc && !volume_absent(rc) && rc != EWOULDBLOCK && problem && problem->error == 0)
    *problem = volume_problem{rc, ""};
  return rc;
}

int drive::copy_begin(const std::string& leaf, volume_copy* c, bool verify,
                      platform::file_identity* existing, uint32_t mode, bool names_apart) {
  *c = volume_copy{};
  c->verify = verify;
  if (existing) *existing = platform::file_identity{};
  // "X:" in a name on a drive would name another drive.
  if (leaf.find(':') != std::string::npos) return EINVAL;
  int fd;
  if (int rc = root(&fd)) return rc;
  // The log is opened at start-up: once looked at, its place holds.
  if (names_apart && root_bare_ && log_here_ < 0) log_here_ = log_on(root_id_.dev) ? 1 : 0;
  const bool absent = names_apart && root_bare_ && log_here_ == 0 && absent_from_bare(leaf);
  return temp_create_at(fd, leaf.c_str(), &c->temp, existing, commits_in_groups(), -1, mode,
                        absent);
}

int drive::enter_dirs(int fd, const std::vector<dest_dir>& dirs, int* into) {
  int cur = fd;
  std::string path;
  for (const dest_dir& d : dirs) {
    path += path.empty() ? d.name : "/" + d.name;
    if (d.name.find(':') != std::string::npos) {
      if (cur != fd) sys.close(cur);
      return EINVAL;
    }
    int next;
    int rc = open_child(cur, d.name.c_str(), &next);
    if (rc == ENOENT) {
      rc = kind_->dir_room(root_fd_, ask(UINT64_MAX));
      if (rc == 0 && sys.mkdirat(cur, d.name.c_str(), (d.mode & 0777) | S_IRWXU) != 0) {
        rc = errno;
        kind_->freed(FOLDER_UNIT);
        if (rc == EEXIST) rc = 0;  // made meanwhile, or a name the volume folds alike
      }
      if (rc == 0) rc = open_child(cur, d.name.c_str(), &next);
    }
    if (cur != fd) sys.close(cur);
    if (rc) return rc;
    cur = next;
    if (touched_paths_.insert(path).second) touched_.push_back({path, d.keep_time, d.mtime});
  }
  *into = cur;
  return 0;
}

int drive::copy_begin(const dest_place& where, volume_copy* c, bool verify,
                      platform::file_identity* existing, uint32_t mode, bool names_apart) {
  if (where.dirs.empty()) return copy_begin(where.leaf, c, verify, existing, mode, names_apart);
  *c = volume_copy{};
  c->verify = verify;
  if (existing) *existing = platform::file_identity{};
  if (where.leaf.find(':') != std::string::npos) return EINVAL;
  int fd, into;
  if (int rc = root(&fd)) return rc;
  if (int rc = enter_dirs(fd, where.dirs, &into)) return rc;
  int rc =
      temp_create_at(fd, where.leaf.c_str(), &c->temp, existing, commits_in_groups(), into, mode);
  sys.close(into);
  if (rc == 0) c->temp.dest_dir = where.dir_path();
  return rc;
}

int drive::make_dirs(const std::vector<dest_dir>& dirs) {
  int fd, into;
  if (int rc = root(&fd)) return rc;
  if (int rc = enter_dirs(fd, dirs, &into)) return rc;
  if (into != fd) sys.close(into);
  return 0;
}

int drive::open_dir(const std::string& path, int* fd) {
  int root_fd;
  if (int rc = root(&root_fd)) return rc;
  return open_nofollow_at(root_fd, path, fd);
}

bool drive::has_dir(const std::string& path) {
  int fd;
  if (open_dir(path, &fd) != 0) return false;
  sys.close(fd);
  return true;
}

std::vector<touched_dir> drive::take_touched() {
  std::vector<touched_dir> taken = std::move(touched_);
  touched_.clear();
  touched_paths_.clear();
  return taken;
}

int drive::copy_write(volume_copy* c, const void* buf, uint32_t n, uint32_t* stored) {
  uint32_t fit = n, done = 0;
  const int h = c->temp.fd;
  int rc = kind_->room_for(root_fd_, root_id_, ask(UINT64_MAX), c, n, &fit);
  if (rc == 0) rc = platform::file_write(h, buf, fit, &done);
  if (c->verify) c->sum.add(buf, done);
  if (c->temp.unnamed && done > 0) {
    unseen_bytes_ += done;
    unseen_units_ += folder_units(c->written + done) - folder_units(c->written);
    c->unseen += done;
  }
  c->written += done;
  if (done > 0) kind_->grew(c, c->written);
  if (rc == 0 && done < n) rc = ENOSPC;
  *stored = done;
  return rc;
}

// Per chunk, each small request would cost the device a round trip of its
// own: whole windows only.
void drive::copy_send(volume_copy* c, uint64_t end) {
  const off_t to = static_cast<off_t>(end) / WRITEBACK_WINDOW * WRITEBACK_WINDOW;
  const off_t from = static_cast<off_t>(c->sent);
  if (to <= from) return;
  sys.start_writeback(c->temp.fd, from, to - from);
  c->sent = static_cast<uint64_t>(to);
}

int drive::copy_finish(volume_copy* c) {
  // The time goes with the copy's last change: before it is closed. The
  // access time goes alike: exFAT through FUSE drops a modification time
  // that comes without one.
  if (c->keep_time) {
    const timespec times[2] = {c->mtime, c->mtime};
    sys.futimens(c->temp.fd, times);
  }
  // Where no syncfs reaches the medium each copy is flushed alone: through
  // the descriptor it was written by, rather than one opened again at the
  // commit. The error waits for the commit, as a flush's there would.
  if (!c->temp.unnamed && !commits_in_groups())
    c->flushed = sys.fsync(c->temp.fd) == 0 ? 0 : errno;
  if (int rc = temp_close(&c->temp)) {
    copy_discard(c);
    return rc;
  }
  unnamed_ += c->temp.unnamed;
  pending_names_.insert({c->temp.dest_dir + '\0' + c->temp.leaf, pending_.size()});
  pending_.push_back(std::move(*c));
  *c = volume_copy{};
  return 0;
}

size_t drive::unnamed_budget() {
  // Read once: a limit lowered later is met by the shortage errors.
  static const size_t budget = [] {
    struct rlimit limit;
    if (sys.getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
      return size_t{256};
    return std::min<size_t>(MAX_PENDING, limit.rlim_cur / 4);
  }();
  return budget;
}

bool drive::group_full() const {
  return pending_.size() >= MAX_PENDING || unnamed_ >= unnamed_budget();
}

void drive::unseen_gone(volume_copy* c) {
  unseen_bytes_ -= c->unseen;
  unseen_units_ -= folder_units(c->unseen);
  c->unseen = 0;
}

void drive::copy_discard(volume_copy* c) {
  unseen_gone(c);
  if (temp_discard(&c->temp)) kind_->freed(folder_units(c->counted));
  c->counted = 0;
}

const volume_copy* drive::pending_leaf(const std::string& leaf, const std::string& dir) const {
  auto it = pending_names_.find(dir + '\0' + leaf);
  return it == pending_names_.end() ? nullptr : &pending_[it->second];
}

void drive::discard_pending() {
  for (volume_copy& c : pending_) copy_discard(&c);
  pending_.clear();
  pending_names_.clear();
  unnamed_ = 0;
}

std::vector<volume_copy> drive::take_pending() {
  std::vector<volume_copy> taken = std::move(pending_);
  pending_.clear();
  pending_names_.clear();
  unnamed_ = 0;
  return taken;
}

bool drive::commits_in_groups() {
  if (root_fd_ < 0) return false;
  if (grouped_ < 0) grouped_ = syncfs_enough(root_fd_) ? 1 : 0;
  return grouped_ == 1;
}

void drive::sweep_left_overs() {
  int fd;
  if (root(&fd) != 0) return;
  uint64_t bytes = 0;
  temporaries_sweep_at(fd, &bytes, static_cast<const needed_files*>(left_overs_.context));
  if (bytes) kind_->forget();
}

}  // namespace pako::volume
