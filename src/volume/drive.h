// A drive: a letter, the kind of volume behind it (volume_kind.h), and
// what PAKO does with the volume in it, whatever its kind. A drive stands
// for the whole run; the volume in it changes when the user changes it.
// The root of the volume now in the drive is opened once (root) and every
// name on it is reached from there, never through a symbolic link;
// release closes it, so that nothing holds the volume while PAKO waits for
// a change. Copies are written beside their destinations in the root and
// wait there for the volume's commit (group_commit.h).
//
// Errors are errno values: 0 is success.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/files.h"
#include "platform/walk.h"
#include "volume/file_system.h"
#include "volume/mount_table.h"
#include "volume/root_lock.h"
#include "volume/space.h"
#include "volume/temp_record.h"
#include "volume/volume_copy.h"
#include "volume/volume_copy.h"
#include "volume/watch.h"

namespace pako::volume {

class volume_kind;  // volume_kind.h: what differs between the kinds
struct measure_ask;

// The most copies that wait for one commit: each is a name the signal
// handler must know (platform/signals.h).
constexpr size_t MAX_PENDING = 1000;

class drive {
 public:
  // Drive `letter` (its variable "PAKO_DRIVE_A"), of this kind. `needed`,
  // when given, is what the run still needs: never removed as a left-over
  // (it must outlive the drive).
  drive(char letter, std::unique_ptr<volume_kind> kind, const needed_files* needed = nullptr);
  ~drive();
  drive(const drive&) = delete;
  drive& operator=(const drive&) = delete;

  char letter() const { return letter_; }
  // "PAKO_DRIVE_A".
  std::string variable() const { return std::string("PAKO_DRIVE_") + letter_; }
  // The drive's directory as resolved at start-up, or the device's path.
  const std::string& place() const;
  const volume_kind& kind() const { return *kind_; }

  // Whether a volume is in the drive, and which, without opening it
  // (volume_kind::present).
  int present(volume_id* id) const;
  // Whether a readable volume is in the drive: its root opened and listed,
  // then closed again. 0 with *id, or an error number.
  int readable(volume_id* id) const;
  // Opens the root of the volume in the drive afresh, for a name on the
  // drive: 0 with *fd (the caller's), or an error number.
  int open(int* fd) const;
  // Measures the volume in the drive (counting what is in use up to just
  // past in_use_limit). 0 with *out; an error that volume_absent accepts
  // (with problem->error 0) when none is in the drive; any other error
  // with *problem, also when the root itself cannot be opened, listed or
  // measured (problem->path "").
  int measure(uint64_t in_use_limit, volume_space* out, volume_problem* problem);
  // The directory a watch for a change looks at (folder volumes), "" when
  // the mount table says it all.
  std::string watched_dir() const;
  // Whether a file open on the file system with device number `dev` would
  // keep the volume in the drive from being changed: it lies on the mounted
  // file system there (a folder volume is changed by moving its folder,
  // which an open file does not hinder).
  bool held_by_file_on(uint64_t dev) const;
  // Whether a mount's lost+found at the root belongs to the file system
  // (kept by the wipe, not counted as in use).
  bool has_lost_found() const;
  // What walks of the root pass over: the provable left-overs of runs
  // that are gone, which they remove.
  const platform::walk_filter* left_overs() const { return &left_overs_; }

  // The root of the volume in the drive, opened on first use after a
  // release and kept, and with it the volume's lock (root_lock.h): 0 with
  // *fd (owned by the drive), or an error number. EWOULDBLOCK: another run
  // holds the volume (lock_holder() its pid, 0 when not known); it is the
  // volume taken last, which a change waits to see go.
  int root(int* fd);
  // The pid of the run that held the volume when root() last found it
  // held; 0 when not known.
  int lock_holder() const { return holder_; }
  // The root as held now (owned by the drive), -1 when none is: names on
  // the drive are reached from it while the volume is in use.
  int held_root() const { return root_fd_; }
  // Closes the root and forgets what was measured: the next use looks at
  // the drive afresh. Before every wait for a change.
  void release();
  // The volume taken last (its root opened), also after a release: true
  // with *id, false before the first.
  bool last_taken(volume_id* id) const {
    if (taken_) *id = root_id_;
    return taken_;
  }
  // Makes `id` the volume taken last without taking it (one this run may
  // not use), so that a change waits for it to go. After a release only.
  void mark_seen(const volume_id& id) {
    root_id_ = id;
    taken_ = true;
  }

  // A copy named `leaf` in the root: an empty temporary is created beside
  // where it is to stand; unnamed, where the volume commits in groups and
  // its file system can, when it replaces nothing. The destination is only
  // looked at (absent, or a plain writable file). With verify, a checksum of
  // what is written is kept. *existing (when given) is what stands under
  // the name (ino 0: nothing), also when the copy is refused. The copy gets
  // the permission bits `mode` less the umask (the source's: never wider,
  // whatever it replaces). 0, or an error number with nothing left behind.
  // With names_apart (no other copy of the run takes this name there), a
  // root that held no name when the volume was taken is not looked in
  // again: no name but those PAKO gives it can stand there, and one given
  // meanwhile by someone else is met by the commit (the link finds the
  // name taken).
  int copy_begin(const std::string& leaf, volume_copy* c, bool verify = false,
                 platform::file_identity* existing = nullptr, uint32_t mode = 0666,
                 bool names_apart = false);
  // The same for a copy that stands in directories below the root: those
  // missing are made first, never through a symbolic link (ELOOP where one
  // stands, ENOTDIR where a file does), each costing the volume what a
  // directory costs there (a folder volume without a unit left: ENOSPC). The
  // temporary is made in the root and goes to its place at the commit.
  int copy_begin(const dest_place& where, volume_copy* c, bool verify = false,
                 platform::file_identity* existing = nullptr, uint32_t mode = 0666,
                 bool names_apart = false);
  // Makes the directories (a directory that holds nothing to copy, with
  // those above it), as copy_begin does. 0 or an error number.
  int make_dirs(const std::vector<dest_dir>& dirs);
  // Opens the directory `path` below the root (parts joined by "/"),
  // nothing followed: 0 with *fd (the caller's), or an error number.
  int open_dir(const std::string& path, int* fd);
  // Whether a directory stands at `path` below the root.
  bool has_dir(const std::string& path);
  // Writes n bytes at the copy's position. 0 when all are stored; otherwise
  // an error number with *stored what was stored (a full volume stores what
  // fits, then fails with ENOSPC). Safe on the writer thread.
  int copy_write(volume_copy* c, const void* buf, uint32_t n, uint32_t* stored);
  // Starts the writeback of the copy's first `end` bytes (those written
  // already), a window at a time, so that the volume's flush finds little
  // left to write. Touches only `sent`: safe on another thread than the
  // writes', beside them.
  void copy_send(volume_copy* c, uint64_t end);
  // The copy is written whole: it is closed and waits, under its temporary
  // name, for the volume's commit. 0, or an error number with the copy
  // discarded.
  int copy_finish(volume_copy* c);
  // Gives the copy up: its temporary goes.
  void copy_discard(volume_copy* c);

  // Whether copies wait for one commit per volume here: where syncfs is
  // enough. Elsewhere (FUSE: exFAT, NTFS) the caller commits each copy at
  // once: such a file system may allocate a copy's room (its clusters, its
  // longer name's directory entries) only when it is flushed and renamed,
  // and the free space measured for the next file must count it.
  bool commits_in_groups();
  // How many copies wait for the commit.
  size_t pending_count() const { return pending_.size(); }
  // The copy that waits to take the name `leaf` (in the directory `dir`
  // below the root); nullptr when none does.
  const volume_copy* pending_leaf(const std::string& leaf, const std::string& dir = "") const;
  // The directories copies went into since the last commit, handed over to
  // it (none afterwards).
  std::vector<touched_dir> take_touched();
  bool has_touched() const { return !touched_.empty(); }
  // Whether the copies that wait are to be committed now: MAX_PENDING of
  // them, or unnamed ones holding a quarter of the descriptors the process
  // may open.
  bool group_full() const;
  // How many unnamed copies may wait at most: a quarter of the descriptors
  // the process may open, and no more than MAX_PENDING.
  static size_t unnamed_budget();
  // Whether the volume whose root is open has left the drive, or another
  // stands in its place (swapped without a change being asked for).
  // Looked at again only when the watch armed as the root was opened saw
  // something on the way to it.
  bool swapped() const;
  // Removes the copies that wait, unflushed (a run that ends otherwise).
  void discard_pending();

  // For the commit (group_commit.h): the copies that wait, handed over
  // (nothing waits afterwards); a copy that took a name, so that walks see
  // what it holds; a file of `bytes` that a copy replaced.
  std::vector<volume_copy> take_pending();
  void copy_named(volume_copy* c) { unseen_gone(c); }
  void replaced(uint64_t bytes);

  // The volume taken last has left the drive (unmounted, moved away): no
  // other run's use of it is this run's concern any more (root_lock.h).
  void volume_left() { volume_hold_release(&hold_); }

  // True the first time it is asked for the volume in the drive (since its
  // root was opened): what is said once per volume.
  bool first_word() {
    bool first = !said_;
    said_ = true;
    return first;
  }

  // Removes what left-over temporaries a killed run left in the root.
  void sweep_left_overs();
  // The limits of the file system in the drive (after a measure).
  const volume_limits& limits() const;

  // An entry of this volume (as it stood: st) was deleted by a name on the
  // drive. Accounting only.
  void note_removed(const struct stat& st);
  // Forgets what was measured, so that the next measure looks afresh (after
  // a wipe, whose deletions are not counted one by one).
  void remeasure();

 private:
  measure_ask ask(uint64_t in_use_limit) const;
  // Opens, making what is missing, the directories from the root open at
  // fd down: 0 with *into (the caller's), or an error number.
  int enter_dirs(int fd, const std::vector<dest_dir>& dirs, int* into);
  // The copy is named, or gone: walks see what it holds, or nothing.
  void unseen_gone(volume_copy* c);

  const char letter_;
  std::unique_ptr<volume_kind> kind_;
  platform::walk_filter left_overs_;
  // Main thread, or the writer while the main thread waits for it (a
  // commit before a write-error prompt): the copies that wait.
  std::vector<volume_copy> pending_;
  // Where in pending_ the first copy for each place (its directory, a NUL,
  // its leaf) is: asked for every file, so no walk of the group.
  std::unordered_map<std::string, size_t> pending_names_;
  std::vector<touched_dir> touched_;  // since the last commit, each once
  std::unordered_set<std::string> touched_paths_;  // their paths
  size_t unnamed_ = 0;  // of them, unnamed: each holds its descriptor
  // What the unnamed copies (waiting, and the one being written) hold,
  // which a walk of the volume cannot see: bytes, and folder volume units.
  // Written by the writer thread, read by the main thread's measures.
  std::atomic<uint64_t> unseen_bytes_{0};
  std::atomic<uint64_t> unseen_units_{0};
  int root_fd_ = -1;  // main thread: root() opens, release() closes
  int fs_lock_fd_ = -1;  // main thread: the file system's root, held shared with root_fd_
  volume_hold hold_;     // main thread: the volume taken last, held across waits
  int holder_ = 0;       // main thread: who held the volume when root() found it held
  int grouped_ = -1;  // main thread: commits_in_groups of this root, -1 unknown
  // Main thread: the root held, when root() opened it, no name but its
  // file system's lost+found and PAKO's hidden ones.
  bool root_bare_ = false;
  int log_here_ = -1;  // main thread: the open log lies on this volume, -1 unknown
  volume_id root_id_;  // main thread writes at root(); read while a copy runs
  mutable drive_watch swap_watch_;  // main thread: armed by root(), stopped by release()
  mutable bool swap_seen_ = false;  // main thread: swapped() found the volume gone
  bool taken_ = false;
  bool said_ = false;  // main thread: first_word() was asked for this root
};

}  // namespace pako::volume
