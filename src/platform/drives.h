// Drive letters on POSIX. A letter names a host directory that plays the role
// of a diskette drive's root:
//   PAKO_DRIVE_<L>       the directory that is drive <L>:
//   PAKO_DRIVE_<L>_SIZE  optional: a folder volume of this many bytes (a count
//                        with an optional K, M, G or T suffix, e.g. 1440K)
// Without _SIZE the directory is a mount point (a mounted volume): a
// diskette is in the drive while a file system is mounted on it and can be
// read, and its space comes from statvfs. The variable may also name a block
// device: the volume is then its file system, wherever it is mounted. A
// folder volume is in the drive while its directory exists and can be read.
//
// The host file system is the current drive at start and has no letter
// (drive number 0). Names without a mapped "X:" prefix are host paths, except
// while a lettered drive is the current drive (the wipe), when they resolve
// on that drive. Drive numbers count from 1 for A.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>

namespace pako::platform {

constexpr uint32_t HOST_DRIVE = 0;
constexpr uint32_t FOLDER_UNIT = 512;  // allocation unit of a folder volume

struct drive_info {
  // The drive's directory, resolved once at start-up (no symbolic link on
  // the way); for a block device, the device's path.
  std::string root;
  bool folder = false;    // a folder volume (PAKO_DRIVE_<L>_SIZE set)
  uint64_t capacity = 0;  // folder volume: bytes, a multiple of FOLDER_UNIT
  bool size_invalid = false;  // _SIZE is set but is no size: the drive fails
  bool block = false;     // PAKO_DRIVE_<L> names a block device
  uint64_t device = 0;    // block: its device number
  // Without _SIZE, the value named neither a directory nor a block device:
  // the error number (ENOENT, ENOTDIR, ...); the drive fails.
  int value_error = 0;
};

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

// The drive with this number (1 for A), or nullptr when its PAKO_DRIVE_
// variable is not set (or the number is not 1..26). Read from the
// environment on first use and kept.
const drive_info* drive_get(uint32_t number);
// The same drive when it can be used: mapped, with a size and a value that
// made sense; nullptr otherwise (require_drive tells what is wrong).
const drive_info* drive_usable(uint32_t number);
// The variable that maps a letter: "PAKO_DRIVE_A".
std::string drive_variable(char letter);
// Forgets what was read, so the next drive_get reads the environment again
// and every drive's current directory is its root. For tests.
void drive_reset();

// Parses "1440K", "2M", "4G", "1T", "1474560": decimal digits and an optional
// binary suffix. Returns false on anything else, or past 64 bits.
bool parse_size(const char* text, uint64_t* bytes);

// A name resolved for a call: the directory it lies in and its last part.
// On a drive, dirfd is an open directory inside the drive (never reached
// through a symbolic link, never outside the drive's directory) and the
// caller closes it; leaf is empty for the drive's root itself. On the host,
// dirfd is AT_FDCWD and leaf is the whole host path.
struct resolved {
  int dirfd = -1;
  std::string leaf;
  uint32_t drive = HOST_DRIVE;
};

// Resolves a name. "A:\DIR\X" is absolute on drive A, "A:X" relative to A's
// current directory; "\" and "/" both separate there, "." and ".." are
// followed lexically and never leave the drive, and no part may contain ":".
// Returns 0, or an error number (ENOENT for a missing directory, ELOOP for a
// symbolic link on the way, EINVAL for a bad name).
int name_resolve(const char* name, resolved* out);
// Closes what name_resolve opened.
void resolved_close(resolved* r);

// What a query of a drive found.
enum drive_status { DRIVE_READY = 0, DRIVE_EMPTY, DRIVE_FAILED };
// DRIVE_FAILED: the error number and what could not be read, as a path
// below the drive's root ("" for the root itself).
struct drive_problem {
  int error = 0;
  std::string path;
};

// A walk's visitor: told each entry with the depth of the directory it is
// in (0 for the root's own), it says whether to go on (descending into a
// directory), to pass over what a directory holds, or to stop the walk.
enum walk_step { WALK_ON, WALK_SKIP, WALK_STOP };
using walk_visit = walk_step (*)(void* ctx, int depth, const char* name,
                                 const struct stat& st);
// Walks the tree below an open directory (which stays open), depth first,
// visiting every entry but "." and ".."; never follows a symbolic link and,
// with one_fs, never descends onto another file system. It holds at most
// three descriptors however deep the tree. Returns 0 (also when the visitor
// stopped it), or an error number with *where (when given) the path below
// the root of what could not be read. A left-over temporary of a killed
// run's copy (files.h) is no entry of the volume: the walk removes it and
// does not visit it.
int tree_walk(int root_fd, bool one_fs, walk_visit visit, void* ctx,
              std::string* where);

// Bytes in use on a folder volume, by the volume's rules: every file its size
// rounded up to whole units, every subdirectory one unit. A fresh walk each
// call; -1 when the drive's directory cannot be read.
int64_t folder_used(const drive_info& d);
// The same for drive number `drive`, walked once per volume (a directory of
// another identity is walked afresh) and then kept up to date by
// folder_add. DRIVE_READY with *used; DRIVE_EMPTY when no volume is in the
// drive; DRIVE_FAILED with *problem when a walk could not read the tree.
// Safe on any thread.
int folder_measure(uint32_t drive, uint64_t* used, drive_problem* problem,
                   volume_id* id = nullptr);
// What PAKO itself adds to (or, negative, frees on) a folder volume, in
// bytes by the volume's rules (see folder_units). Ignored until measured.
void folder_add(uint32_t drive, int64_t bytes);
// Makes the next folder_measure walk the volume again.
void folder_forget(uint32_t drive);
// Bytes a file of this size takes on a folder volume.
uint64_t folder_units(uint64_t bytes);

// What a volume offers. Mounted volume: free is what an ordinary user may
// still write (statvfs f_bavail), total is free plus what is really in use;
// in_use counts what the files and directories on it take (their blocks,
// at least their sizes), without lost+found at the root, and only up to
// just past the caller's limit. Folder volume: capacity, capacity - used
// (never below 0) and used, by the folder rules.
struct volume_space {
  uint64_t free = 0;
  uint64_t total = 0;
  uint64_t in_use = 0;
  uint64_t unit = 0;  // allocation unit, bytes
  volume_id id;
};
// Measures the volume in drive number `drive`. DRIVE_READY with *out;
// DRIVE_EMPTY when no readable volume is in the drive (not mapped, a bare
// mount point, a device not mounted, a symbolic link in the directory's
// place, a root that cannot be listed); DRIVE_FAILED with *problem when the
// walk could not read something below the root.
int drive_space(uint32_t drive, uint64_t in_use_limit, volume_space* out,
                drive_problem* problem);
// Whether a readable volume is in the drive, and which (a mount root for a
// mounted volume). 0 with *id set, or an error number (ENOMEDIUM: nothing
// mounted). Opens and closes what it reads; holds nothing afterwards.
int drive_volume(uint32_t drive, volume_id* id);
// The same without opening the volume: the drive's directory is only
// looked at (and not listed), so that an unmount at that moment never finds
// it busy. For watching a volume that is known to be readable go.
int drive_present(uint32_t drive, volume_id* id);
// The mount table, open for poll: POLLPRI once something was mounted or
// unmounted since the last poll. A descriptor for the caller to close, or
// -1 with errno.
int mount_table_open();

// The mount of a block device's whole file system in the text of
// /proc/self/mountinfo: true with its mount point and mount id.
bool mount_of_device(const std::string& mountinfo, uint64_t device,
                     std::string* point, uint64_t* mount_id);

// Hard-error pop-ups: there are none on POSIX, so this does nothing.
constexpr uint32_t FERR_DISABLEHARDERR = 0;
constexpr uint32_t FERR_ENABLEHARDERR = 1;
uint32_t DosError(uint32_t flags);

// The current drive (0 for the host) and the drives that are mapped (bit 0
// for A).
uint32_t DosQueryCurrentDisk(uint32_t* drive, uint32_t* logical);
// The current directory of a drive (0: the current drive), without drive and
// leading separator, "" for the root. *len is the buffer's size on entry.
// Drives keep "\" separators; the host gives its cwd without the leading "/".
uint32_t DosQueryCurrentDir(uint32_t drive, char* buf, uint32_t* len);
// Makes a drive the current one (0: the host). Fails for an unmapped drive.
uint32_t DosSetDefaultDisk(uint32_t drive);
// Changes the current directory of the drive the name is on (a drive prefix,
// or the current drive): absolute after "\" or "/", else relative. On the
// host, a leading "\" stands for "/" and the call is chdir.
uint32_t DosSetCurrentDir(const char* dir);

// The current directory of the current drive as a full path: "A:\SUB\DIR"
// ("A:\" for the root), or the host's cwd. Returns buf, or nullptr when it
// does not fit or cannot be learned.
char* current_dir_full(char* buf, uint32_t n);

}  // namespace pako::platform
