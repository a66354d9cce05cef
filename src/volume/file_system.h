// What PAKO knows of the file systems a volume may hold: how to tell their
// kind, the largest file each takes, which of them syncfs reaches the
// medium of, how a folder volume counts, and what a refused name or a
// spent volume looks like. What a file costs each of them is file_cost.h.
#pragma once

#include <stdint.h>

#include <string>

namespace pako::volume {

// The kinds of file system whose costs and limits PAKO knows.
// FUSE_UNKNOWN: mounted through FUSE, of a kind that could not be told
// (its device cannot be read): reckoned with the costliest of the others.
enum class fs_family { OTHER, EXT, FAT, EXFAT, NTFS, FUSE_UNKNOWN };

// What the file system allows. 0 means no limit known.
struct volume_limits {
  uint64_t max_file_size = 0;  // bytes
  // Whether an inode number names a file. Not through FUSE: a FUSE file
  // system without its own numbers numbers a file anew for each name it is
  // looked up by ("readme.txt" and "README.TXT" on exFAT), and again once
  // the kernel forgot it.
  bool stable_ids = true;
};

// What PAKO knows of the file system of a mount.
struct fs_facts {
  fs_family family = fs_family::OTHER;
  bool stable_ids = true;
  uint64_t root_entries = 0;  // of a root directory of fixed size; 0: none
};

// The file system open at fd: its kind, whether its inode numbers name
// files, and the size of a fixed root directory. Through FUSE the kind
// comes from the device's boot sector, where it can be read.
fs_facts facts_at(int fd);
// The entries of a FAT root directory open at fd taken now: each name one
// and a long-name entry for every 13 characters (bytes, never fewer), and
// one for a volume label.
uint64_t root_entries_used(int fd);

// The file-size limit of a file system family with this allocation unit
// (0: none worth knowing).
uint64_t family_max_file_size(fs_family family, uint64_t unit);

// Drops the cache that stands between a FUSE file system open at fd and
// its medium: the one of the block device (or image file) its daemon reads,
// found through the mount table, flushed first. Nothing to do for other file
// systems (their files' own caches are all there is) and for a daemon that
// is its own medium. 0; or, when that cache cannot be reached (no right to
// open the device, say), the error number with *medium its path.
int drop_medium_cache(int fd, std::string* medium);

// Whether syncfs reaches the medium of the file system open at fd and
// reports its write errors there: the local file systems with a sync of
// their own, on a kernel that reports its errors.
bool syncfs_enough(int fd);

// Whether the directory open at fd is on FAT, which keeps attributes of
// its own; and whether FAT keeps the entry `name` of dirfd hidden or a
// system file (hidden names on a drive are not a pattern's).
bool fat_attributes_known(int dirfd);
bool fat_hidden(int dirfd, const char* name);

// A folder volume: 512-byte units, every file its size rounded up to whole
// units, every subdirectory one unit.
constexpr uint64_t FOLDER_UNIT = 512;
// Bytes a file of this size takes on a folder volume.
uint64_t folder_units(uint64_t bytes);

// A copy's name on a volume: the source name's last part ("/" is the
// host's separator, "\" the drive's; a colon does not separate).
std::string leaf_of(const char* name);

// Whether the error of a create says the volume refused the name (exFAT
// through FUSE says ENOENT for a name it will not take).
bool name_refused(int error);
// Whether the error of a create says that no file can be made on the
// volume at all (read-only, full, no name left): the volume is spent, not
// the file refused.
bool volume_spent(int error);

}  // namespace pako::volume
