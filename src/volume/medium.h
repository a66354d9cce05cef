// The medium behind a volume as a person names it: its block device, file
// system, label, UUID and size, read from the device with libblkid (the
// library blkid and lsblk use). The log names each medium a run takes
// (in_drive.h), and the file system's kind is told by the same probe
// (file_system.h).
#pragma once

#include <stdint.h>

#include <string>

namespace pako::volume {

struct medium_facts {
  std::string type;   // "ext4", "exfat", "ntfs", "vfat", ...; "" unknown
  std::string version;  // "FAT16" and the like, where the probe tells
  std::string label;  // "" for none
  std::string uuid;   // "" for none
  uint64_t size = 0;  // bytes of the device; 0 unknown
};

// Probes the block device at `path` for its file system. 0 with *out; an
// error number when the device cannot be read (EACCES for an ordinary user,
// most often: then the label and UUID that udev's links in /dev/disk name,
// if any, are in *out); ENODATA when it holds no file system the probe
// knows.
int medium_probe(const std::string& path, medium_facts* out);

}  // namespace pako::volume
