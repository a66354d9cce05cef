// Real volumes for the end-to-end tests (root only): tmpfs, and freshly made
// ext2, ext4, exFAT and NTFS images on loop devices, mounted at a mount
// point that stays, as a user mounts a stick at /mnt/stick. exFAT and NTFS
// are mounted through FUSE (mount.exfat-fuse, ntfs-3g) from the loop
// device, as the kernel here has no driver of its own for them.
//
// A rig mounts a private tmpfs as its base, so that nothing mounted below
// it leaks into the host's mount table. Its end unmounts everything below
// the base, detaches the base and the loop devices it attached, also after
// a failed assertion. The tests themselves unmount with a plain umount, as
// a user does.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/session.h"

namespace pako::test {

enum class fs_kind { tmpfs, ext2, ext4, exfat_4k, exfat_32k, ntfs };

const char* fs_kind_name(fs_kind k);
// Empty when this machine can make and mount the kind; otherwise why not.
std::string fs_kind_missing(fs_kind k);

// Runs a command line quietly; true when it succeeded.
bool sh(const std::string& command);
// Output of a command line, without the final newline.
std::string sh_out(const std::string& command);

uint64_t free_bytes(const std::string& dir);
bool is_mounted(const std::string& dir);

struct volume_rig {
  temp_dir dir;
  std::string base = dir.at("base");
  std::string drive = base + "/disk";  // the mount point that stays
  std::string src = dir.at("src");
  bool base_mounted = false;
  int images = 0;
  std::vector<std::string> loops;  // attached here, detached at the end
  std::map<std::string, std::string> fuse_loops;  // mount point -> its loop device
  // mkfs flags of each fresh volume operate_real_drive mounts (as the
  // first one was made, say "-N 16").
  std::string series_flags;

  volume_rig() = default;
  volume_rig(const volume_rig&) = delete;
  volume_rig& operator=(const volume_rig&) = delete;
  ~volume_rig();

  // Mounts the base. Empty, or why it failed.
  std::string start();
  // A freshly made image of a kind, as its mkfs leaves it (ext2 and ext4
  // with their lost+found); `size` 0 takes the kind's own (1440K where the
  // kind allows). Its path, or "" with *why set.
  std::string make_image(fs_kind k, std::string* why, const std::string& flags = "",
                         off_t size = 0);
  // A loop device over an image. Its name, or "" with *why set.
  std::string attach_image(const std::string& image, std::string* why);
  // A loop device over a fresh image, as a drive with a diskette in it.
  std::string attach(fs_kind k, std::string* why);
  // Mounts an image of a kind at `point` with mount options `opts` (say
  // "ro"). Empty, or why it failed.
  std::string mount_image(fs_kind k, const std::string& image, const std::string& point,
                          const std::string& opts = "");
  // Mounts a fresh volume of a kind (of `size` as make_image) at `point`;
  // its image in *image when asked for. Empty, or why it failed.
  std::string mount_fresh(fs_kind k, const std::string& point, const std::string& flags = "",
                          std::string* image = nullptr, off_t size = 0);

  // Takes the volume at `point` out as a user does: a plain umount (tried
  // again for a moment while it is busy), then its loop device detached.
  // Empty, or why it failed.
  std::string unmount(const std::string& point);

  // A run of pako with PAKO_DRIVE_A at the drive (or `drive_value`).
  run_options options(std::vector<std::string> args, const std::string& drive_value = "") const;
  // A source file of deterministic bytes.
  std::string source(const std::string& name, size_t size, uint32_t seed) const;
};

// What a run left on a series of volumes: each image mounted in turn and
// read, name -> contents, one map a volume (lost+found left out).
// Files below the root come as their paths ("DIR/NAME"). *trees and *times
// (when given) get read_tree and tree_times of each volume.
std::vector<std::map<std::string, std::string>> read_volumes(
    volume_rig* r, fs_kind k, const std::vector<std::string>& images,
    std::vector<std::map<std::string, std::string>>* trees = nullptr,
    std::vector<std::map<std::string, int64_t>>* times = nullptr);

// Sits at the drive for a run started in `s`, as a person with real media
// does: when pako wants the next volume, the one in the drive goes with a
// plain umount and a fresh volume of the kind is mounted at the same place
// (after "Remove diskette" and "Insert new diskette" without /P; after the
// two-line prompt, then a key, with /P). The first volume is mounted before
// pako starts, by the caller, whose image comes first in *images; each
// fresh one is added. A write error prompt is counted in *write_errors and
// ends the run (its input is closed). Returns pako's exit status.
int operate_real_drive(volume_rig* r, session* s, fs_kind k, std::vector<std::string>* images,
                       int* write_errors);

// A whole run on the real drive: `first` (an image of the kind) mounted at
// the drive, pako started with `o`, operate_real_drive at the drive until
// it ends, then every volume read back.
struct series_result {
  int status = -1;
  std::string out;
  int write_errors = 0;
  std::vector<std::string> images;  // the volumes in order
  std::vector<std::map<std::string, std::string>> volumes;  // read_volumes
  std::vector<std::map<std::string, std::string>> trees;    // with the directories
  std::vector<std::map<std::string, int64_t>> times;
};
series_result run_series(volume_rig* r, fs_kind k, const std::string& first,
                         const run_options& o);

// The diskettes of the last "Best so far is %d disks" line of /H; -1
// without one.
int last_best(const std::string& out);

// Sources by name -> contents. Empty when every one is on exactly one volume,
// byte for byte, and nothing else is there; otherwise what is wrong.
std::string misplaced_files(const std::map<std::string, std::string>& sources,
                            const std::vector<std::map<std::string, std::string>>& volumes);

// A mounted file system that lies (tools/pako_liar.py): it keeps what is
// written, but reads back zeros past the first 64 KiB of every file. Runs
// until stopped by a plain umount, or by the end of the test.
struct lying_fs {
  std::string point;
  pid_t pid = -1;
  lying_fs() = default;
  lying_fs(const lying_fs&) = delete;
  lying_fs& operator=(const lying_fs&) = delete;
  ~lying_fs();
};
// Mounts a lying file system of `capacity` bytes at `point`; `more` are
// further options of tools/pako_liar.py. Empty, or why it failed (python3
// or fusepy missing, no FUSE).
std::string lying_fs_start(lying_fs* fs, const std::string& point, uint64_t capacity,
                           const std::vector<std::string>& more = {});
// Unmounts it (plain umount) and waits for its process. Empty, or why it
// failed.
std::string lying_fs_stop(lying_fs* fs);

}  // namespace pako::test
