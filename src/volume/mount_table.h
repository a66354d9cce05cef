// What the system says about mounts: which volume a directory is on,
// whether it is the root of a mount, which mount a block device's file
// system is at, and the opening of directories without following a
// symbolic link. Used by the volume kinds and the naming of files on drives.
#pragma once

#include <stdint.h>

#include <string>

namespace pako::volume {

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

// Opens the subdirectory `name` of dirfd, never through a symbolic link
// (ELOOP where one stands). 0 with *fd open, or an error number.
int open_child(int dirfd, const char* name, int* fd);
// Opens a directory path (a relative one from the current directory) one
// component at a time, never through a symbolic link (ELOOP where one
// stands). 0 with *fd, or an error number.
int open_nofollow(const std::string& path, int* fd);
// The same for a relative path ("/" between its parts) below dirfd.
int open_nofollow_at(int dirfd, const std::string& path, int* fd);

// Identity of a directory (name below dirfd, or dirfd itself when name is
// empty, never through a symbolic link), whether it is one, and whether a
// file system is mounted on it (the root of a mount: the kernel says so, or
// its mount or device differs from its parent's). 0, or an error number.
int mount_facts_at(int dirfd, const char* name, volume_id* id, bool* mount_root,
                   bool* is_dir);
int mount_facts(int fd, volume_id* id, bool* mount_root);
// Whether the directory open at fd lies on the mount with this (plain) id.
bool on_mount(int fd, uint64_t mount_id);
// The mount the directory open at fd lies on, as the mount table numbers it
// (the number a mount's line there begins with); 0 when not known.
uint64_t table_mount_id(int fd);
// Whether the mount with that number in the mount table's text `mountinfo`
// is there, of device `device`, and (when `unique` is not 0) the very
// mount with the never reused id `unique` (volume_id::mount_id), not a
// later one that took the number.
bool mount_alive(const std::string& mountinfo, uint64_t device, uint64_t table_id,
                 uint64_t unique);

// The mount table, open for poll: POLLPRI once something was mounted or
// unmounted since the last poll. A descriptor for the caller to close, or
// -1 with errno.
int mount_table_open();
// The whole of /proc/self/mountinfo: 0 with *text, or an error number.
int read_mountinfo(std::string* text);
// The mount of a block device's whole file system in the text of
// /proc/self/mountinfo: true with its mount point and mount id.
bool mount_of_device(const std::string& mountinfo, uint64_t device, std::string* point,
                     uint64_t* mount_id);

// The source (the device's path) of a mount whose device is `device`, and
// (when asked) its file system type as mounted ("ext4", "fuseblk", ...).
bool mount_source_of_device(const std::string& mountinfo, uint64_t device, std::string* source,
                            std::string* type = nullptr);

// Whether the directory open at fd can be listed: 0 or an error number.
// Closes fd.
int dir_list_check(int fd);

// Looks at the directory `path` from its parent without opening it: 0 with
// *id, *mount_root and *is_dir, or an error number. Shared by the kinds.
int look_from_parent(const std::string& path, volume_id* id, bool* mount_root, bool* is_dir);

}  // namespace pako::volume
