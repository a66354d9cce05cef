// The volume in a drive: what PAKO measures, copies onto and wipes. One
// interface, one implementation per kind of drive:
//   folder volume   PAKO_DRIVE_<L>_SIZE set: a plain directory of that
//                   capacity, 512-byte units, accounted by PAKO itself;
//   mount point     PAKO_DRIVE_<L> a directory: the file system mounted on
//                   it (a bare mount point is an empty drive);
//   block device    PAKO_DRIVE_<L> a block device: its file system, wherever
//                   it is mounted.
// A volume object stands for the drive for the whole run; the volume in it
// changes when the user changes it. The root of the volume now in the drive
// is opened once (take) and every name on it is reached from there, never
// through a symbolic link; release closes it, so that nothing holds the
// volume while PAKO waits for a change.
//
// Errors are errno values: 0 is success.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/watch.h"

namespace pako::platform {

constexpr uint64_t FOLDER_UNIT = 512;  // allocation unit of a folder volume

// Which volume is in a drive: the mount (a never reused id where the
// system has one; 0 where it says nothing), the device, and the inode and
// birth time (0 where unknown) of the volume's root directory (of the
// folder, for a folder volume). Another identity is another volume.
struct volume_id {
  uint64_t mount_id = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t born = 0;  // ns since the epoch
};
bool same_volume(const volume_id& a, const volume_id& b);

// Whether an error of present, readable or open says that no volume is in
// the drive (nothing mounted, no folder, a symbolic link in its place),
// rather than that looking failed (no descriptor left, no permission, an
// I/O error): only the first is an empty drive.
bool volume_absent(int error);

// What a measurement found. free is what an ordinary user may still write;
// total is free plus what is really in use; in_use counts what the files
// and directories on it take (their blocks, at least their sizes), without
// what belongs to the file system itself (lost+found at a mount's root),
// and only up to just past the limit the caller gave. unit is the
// allocation unit; metadata says whether a file costs the volume more
// than its units (block maps, directory entries: a mounted file system).
// The kinds of file system whose costs and limits PAKO knows.
// FUSE_UNKNOWN: mounted through FUSE, of a kind that could not be told
// (its device cannot be read): reckoned with the costliest of the others.
enum class fs_family { OTHER, EXT, FAT, EXFAT, NTFS, FUSE_UNKNOWN };

struct volume_space {
  uint64_t free = 0;
  uint64_t total = 0;
  uint64_t in_use = 0;
  uint64_t unit = 0;
  bool metadata = false;
  // Mounted read-only: nothing can be written there.
  bool read_only = false;
  // Files that can still be made (free inodes for an ordinary user);
  // UINT64_MAX where the file system sets no such count.
  uint64_t names = UINT64_MAX;
  // Free 32-byte entries of a root directory of fixed size (FAT12 and
  // FAT16: 224 on a floppy, 512 on most others), where the boot sector can
  // be read; UINT64_MAX otherwise.
  uint64_t root_entries = UINT64_MAX;
  fs_family family = fs_family::OTHER;
  volume_id id;
};

// A measurement that could not read something below the root: the error
// and the path below the root ("" for the root itself).
struct volume_problem {
  int error = 0;
  std::string path;
};

// What the file system allows. 0 means no limit known.
struct volume_limits {
  uint64_t max_file_size = 0;  // bytes
  // Whether an inode number names a file. Not through FUSE: a FUSE file
  // system without its own numbers numbers a file anew for each name it is
  // looked up by ("readme.txt" and "README.TXT" on exFAT), and again once
  // the kernel forgot it.
  bool stable_ids = true;
};
// The file-size limit of a file system family with this allocation unit
// (0: none worth knowing).
uint64_t family_max_file_size(fs_family family, uint64_t unit);

// A running checksum of a byte stream, the same however it is cut into
// pieces: what /V compares a copy read back from the medium with.
struct byte_sum {
  void add(const void* data, size_t n);
  uint64_t value() const;

  uint64_t h = 0x9e3779b97f4a7c15u;
  uint64_t tail = 0;  // up to 7 bytes not yet mixed in
  int tail_bytes = 0;
};

// A copy being written beside its destination in the volume's root,
// unnamed or under a hidden temporary name (temp_file), so that nothing
// half-written ever stands under its name. Only the volume that began it
// touches its fields.
struct volume_copy {
  temp_file temp;
  uint64_t counted = 0;  // folder volume: bytes of it counted as used
  uint64_t limit = 0;    // folder volume: offset it may grow to, last look
  file_identity origin;  // the caller's: what the copy is made from
  bool verify = false;   // keep a checksum of what is written
  uint64_t written = 0;  // bytes stored
  uint64_t sent = 0;     // bytes whose writeback copy_send has started
  uint64_t unseen = 0;   // of them, in an unnamed file: no walk of the volume sees them
  byte_sum sum;          // of those bytes, when verifying
};

// What a volume's commit made of a copy that waited for it.
struct commit_result {
  enum kind_t {
    COMMITTED,    // under its name and on the medium
    NOT_FLUSHED,  // error: the flush, the rename or the directory's flush failed
    DIFFERS,      // read back, it was not what was written; removed
    REFUSED,      // the check said no; removed
  } kind = NOT_FLUSHED;
  int error = 0;
  file_identity made;  // COMMITTED: the file now under the name
};

// Asked before the copy `which` (its place among the pending copies)
// replaces the file `existing` that stands under its name: whether it may.
// made_from: when that file is a copy committed earlier in the same commit,
// that copy's origin; else nullptr.
using replace_check = std::function<bool(size_t which, const file_identity& existing,
                                         const file_identity* made_from)>;

// The most copies that wait for one commit: each is a name the signal
// handler must know (signals.h).
constexpr size_t MAX_PENDING = 1000;

class volume {
 public:
  volume(char letter, std::string variable, std::string root);
  virtual ~volume();
  volume(const volume&) = delete;
  volume& operator=(const volume&) = delete;

  char letter() const { return letter_; }
  // "PAKO_DRIVE_A".
  const std::string& variable() const { return variable_; }
  // The drive's directory as resolved at start-up, or the device's path.
  const std::string& place() const { return place_; }

  // Whether a volume is in the drive, and which, without opening it (the
  // drive's directory is looked at from its parent), so that an unmount
  // at that moment never finds it busy. 0 with *id, or an error number
  // (ENOMEDIUM: nothing mounted; ENOENT: no folder).
  virtual int present(volume_id* id) const = 0;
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
  virtual std::string watched_dir() const { return ""; }
  // Whether a file open on the file system with device number `dev` would
  // keep the volume in the drive from being changed: it lies on the mounted
  // file system there (a folder volume is changed by moving its folder,
  // which an open file does not hinder).
  virtual bool held_by_file_on(uint64_t dev) const {
    volume_id id;
    return present(&id) == 0 && id.dev == dev;
  }
  // Whether a mount's lost+found at the root belongs to the file system
  // (kept by the wipe, not counted as in use).
  virtual bool has_lost_found() const { return true; }

  // The root of the volume in the drive, opened on first use after a
  // release and kept: 0 with *fd (owned by the volume), or an error number.
  int root(int* fd);
  // The root as held now (owned by the volume), -1 when none is: names on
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
  // its file system can, when it replaces nothing. The destination is only looked at (absent, or a
  // plain writable file). With verify, a checksum of what is written is
  // kept. *existing (when given) is what stands under the name (ino 0:
  // nothing), also when the copy is refused. 0, or an error number with
  // nothing left behind.
  int copy_begin(const std::string& leaf, volume_copy* c, bool verify = false,
                 file_identity* existing = nullptr);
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

  // The group commit, once per volume (before a change, at the end, before
  // a write-error prompt is answered, when MAX_PENDING copies wait): the
  // file system is flushed once (syncfs where that is known to reach the
  // medium and report its errors, else an fsync of each copy); with verify
  // each copy is read back from the medium, past the page cache, and
  // compared with what was written; then each is renamed over its
  // destination (looked at again, and `check` asked), and the directory
  // is flushed once. One result per pending copy, in their order; nothing
  // waits afterwards. A copy that does not commit is removed.
  std::vector<commit_result> commit_pending(bool verify, const replace_check& check);
  // Whether copies wait for one commit per volume here: where syncfs is
  // enough. Elsewhere (FUSE: exFAT, NTFS) the caller commits each copy at
  // once: such a file system may allocate a copy's room (its clusters, its
  // longer name's directory entries) only when it is flushed and renamed,
  // and the free space measured for the next file must count it.
  bool commits_in_groups();
  // How many copies wait for the commit; the one that is to take the name
  // `leaf` (nullptr when none), for its origin.
  size_t pending_count() const { return pending_.size(); }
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
  const volume_copy* pending_leaf(const std::string& leaf) const;
  // Removes the copies that wait, unflushed (a run that ends otherwise).
  void discard_pending();
  // copy_finish and commit_pending for this one copy (no check): 0 with
  // *made, or the error (EILSEQ for a copy that differs).
  int copy_commit(volume_copy* c, file_identity* made);

  // Removes what left-over temporaries a killed run left in the root.
  void sweep_left_overs();
  // The limits of the file system in the drive (after a measure).
  virtual volume_limits limits() const { return {}; }

  // An entry of this volume (as it stood: st) was deleted by a name on the
  // drive. Accounting only.
  virtual void note_removed(const struct stat&) {}
  // Forgets what was measured, so that the next measure looks afresh (after
  // a wipe, whose deletions are not counted one by one).
  void remeasure() { forget(); }

  // What names the drive's place for the lock against a second run: its
  // directory with every symbolic link resolved, or its block device's
  // number, so that two names for one drive are one key.
  virtual std::string lock_key() const = 0;
  // What names the volume `id` (in the drive now) for the lock: its file
  // system (the device number every mount of it shows: a bind mount, a
  // second mount of its device, the device itself); for a folder volume
  // the folder's own directory, with *shared the file system it shares
  // with other folders but not with a run that takes the whole file system
  // as its volume. *shared is empty when there is none.
  virtual std::string volume_key(const volume_id& id, std::string* shared) const {
    shared->clear();
    return "fs:" + std::to_string(id.dev);
  }

 protected:
  // Opens the root of the volume in the drive: 0 with *fd and *id, or an
  // error number.
  virtual int open_root(int* fd, volume_id* id) const = 0;
  // Measures the volume open at fd.
  virtual int measure_at(int fd, const volume_id& id, uint64_t in_use_limit, volume_space* out,
                         volume_problem* problem) = 0;
  // How much of n bytes the copy may still write (folder volumes check
  // their capacity). 0 with *fit, or an error number.
  virtual int copy_fit(volume_copy*, uint32_t n, uint32_t* fit) {
    *fit = n;
    return 0;
  }
  // Accounting of a folder volume: a copy grew to `end` bytes; a copy or
  // file of `bytes` went.
  virtual void copy_grew(volume_copy*, uint64_t) {}
  virtual void freed(uint64_t) {}
  // Forgets measured figures.
  virtual void forget() {}

  // The directory whose way from "/" a swap of the volume changes (its
  // ancestors, its entry in its parent), "" when the mount table alone
  // tells where the volume is.
  virtual std::string swap_watch_dir() const { return place(); }
  // Whether syncfs reaches the medium of the file system open at fd and
  // reports its write errors there.
  bool syncfs_enough(int fd) const;
  // Flushes the pending copies; false for each that could not be, with
  // its error in *errors.
  void flush_pending(std::vector<int>* errors);
  // Reads a flushed pending copy back from the medium: whether it holds
  // what was written.
  bool read_back_matches(const volume_copy& c, std::vector<char>* buffer);
  // What a commit put under names so far, and from what (their origins).
  using made_list = std::vector<std::pair<file_identity, const file_identity*>>;
  // One pending copy of a commit, the volume flushed (r->error says how
  // that went for it): read back under verify, its destination looked at
  // and checked, renamed. True when it took its name; otherwise removed.
  bool commit_one(volume_copy& c, size_t which, bool verify, const replace_check& check,
                  made_list* made_now, std::vector<char>* buffer, commit_result* r);
  // The copy took its name: noted as made in this commit. True.
  bool committed(volume_copy& c, commit_result* r, made_list* made_now);

  // Main thread, or the writer while the main thread waits for it (a
  // commit before a write-error prompt): the copies that wait.
  std::vector<volume_copy> pending_;
  size_t unnamed_ = 0;  // of them, unnamed: each holds its descriptor
  // What the unnamed copies (waiting, and the one being written) hold,
  // which a walk of the volume cannot see: bytes, and folder volume units.
  // Written by the writer thread, read by the main thread's measures.
  std::atomic<uint64_t> unseen_bytes_{0};
  std::atomic<uint64_t> unseen_units_{0};
  // The copy is named, or gone: walks see what it holds, or nothing.
  void unseen_gone(volume_copy* c);
  int root_fd_ = -1;  // main thread: root() opens, release() closes
  int grouped_ = -1;  // main thread: commits_in_groups of this root, -1 unknown
  volume_id root_id_;  // main thread writes at root(); read while a copy runs
  mutable drive_watch swap_watch_;  // main thread: armed by root(), stopped by release()
  mutable bool swap_seen_ = false;  // main thread: swapped() found the volume gone
  bool taken_ = false;

 private:
  char letter_;
  std::string variable_;
  std::string place_;
};

// Why a drive cannot be used at all: not mapped, a size that is no size, a
// value that is neither a directory nor a block device.
struct drive_failure {
  enum kind_t { NONE, UNMAPPED, BAD_SIZE, BAD_VALUE } kind = NONE;
  int error = 0;
  std::string value;  // the variable's value, resolved
};

// The volume of drive `letter` (A to Z) as the environment maps it, made
// once per process and kept (names "A:..." resolve through it); nullptr
// with *why when it cannot be used.
volume* volume_of_drive(char letter, drive_failure* why = nullptr);
// Forgets every drive: the next call reads the environment again. Tests.
void volumes_reset();

// Bytes a file of this size takes on a folder volume.
uint64_t folder_units(uint64_t bytes);

}  // namespace pako::platform
