#include "volume/file_cost.h"

#include <string.h>

#include <algorithm>

#include "base/manifest_text.h"

namespace pako::volume {
namespace {

// Blocks of an ext2-style block map for a file of `blocks` data blocks:
// twelve direct pointers, then single, double and triple indirect blocks of
// unit / 4 pointers each. Extents (ext4) need fewer, FAT none: it errs on
// the side of a plan that holds.
uint64_t map_blocks(uint64_t blocks, uint64_t unit) {
  const uint64_t p = unit / 4;
  if (p == 0 || blocks <= 12) return 0;
  blocks -= 12;
  if (blocks <= p) return 1;
  blocks -= p;
  if (blocks <= p * p) return 2 + (blocks + p - 1) / p;
  blocks -= p * p;
  return 3 + p + (blocks + p * p - 1) / (p * p) + (blocks + p - 1) / p;
}

uint64_t leaf_length(const char* name) {
  const char* leaf = name;
  for (const char* p = name; *p; p++)
    if (*p == '/' || *p == '\\') leaf = p + 1;
  return strlen(leaf);
}

// What a file costs an NTFS volume besides its clusters: its record in the
// master file table (1 KiB, taken from the volume's free clusters as the
// table grows) and its entry in the directory's index (16 bytes of header,
// 66 of attribute, the name in UTF-16, in 8-byte steps), three times over
// for index blocks that splits leave part empty. Measured through ntfs-3g
// on 8 MiB volumes, 300 files beyond their data: 1,338 bytes each with
// names of 10 characters, 1,420 with 31, 1,666 with 80; this gives 1,336,
// 1,456 and 1,768. (A file of up to about 700 bytes lives in its record;
// it is counted a cluster all the same.)
uint64_t ntfs_file_bytes(const char* name) {
  uint64_t index_entry = (16 + 66 + 2 * leaf_length(name) + 7) / 8 * 8;
  return 1024 + 3 * index_entry;
}
// The master file table and the index grow in steps; a volume filled with
// small files ran out about 19 KiB before this model said.
constexpr uint64_t NTFS_GROWTH_RESERVE = 64 * 1024;
// The most long-name entries a FAT name of 255 characters needs.
constexpr uint64_t FAT_LONG_ENTRIES_MAX = 20;

bool costs_mft_record(fs_family f) {
  return f == fs_family::NTFS || f == fs_family::FUSE_UNKNOWN;
}

}  // namespace

// The bytes a directory entry for `name` may take: the largest of an ext2
// entry (8 bytes and the name, in 4-byte steps), a FAT entry with its
// long-name entries (32 bytes each, 13 characters in each long one) and an
// exFAT entry set (two entries of 32 bytes and one for every 15
// characters). Bytes stand for characters: never fewer.
uint64_t entry_bytes(const char* name) {
  uint64_t len = leaf_length(name);
  uint64_t ext2 = (8 + len + 3) / 4 * 4;
  uint64_t fat = 32 * (1 + (len + 12) / 13);
  uint64_t exfat = 32 * (2 + (len + 14) / 15);
  return std::max({ext2, fat, exfat});
}

volume_model model_of(const volume_shape& shape, int64_t free, uint64_t entries) {
  volume_model v;
  v.unit = shape.unit ? shape.unit : 1;
  v.metadata = shape.metadata;
  v.mft_records = costs_mft_record(shape.family);
  // A copy's temporary becomes the file (its inode), but its longer name
  // may need more entries of a root directory of fixed size meanwhile.
  if (shape.root_entries != UINT64_MAX) {
    const uint64_t temporary = 1 + FAT_LONG_ENTRIES_MAX;
    v.names = shape.root_entries > temporary ? shape.root_entries - temporary : 0;
    v.names_in_entries = true;
  } else {
    v.names = shape.names;
  }
  uint64_t bytes = free > 0 ? static_cast<uint64_t>(free) : 0;
  if (!v.metadata) {
    v.quantum = v.unit;
    v.capacity = bytes / v.unit;
    return v;
  }
  v.quantum = v.unit % 4 == 0 ? 4 : 1;
  // The directory's last block is partly used already, a temporary name
  // may need a larger entry than the file's own, and a directory that grows
  // needs its own block map.
  uint64_t dir_blocks = (entries + v.unit - 1) / v.unit + 2;
  uint64_t reserve = (2 + map_blocks(dir_blocks, v.unit)) * v.unit;
  if (v.mft_records) reserve += NTFS_GROWTH_RESERVE;
  v.capacity = bytes > reserve ? (bytes - reserve) / v.quantum : 0;
  return v;
}

uint64_t file_units(const volume_model& v, uint64_t size, const char* name) {
  uint64_t blocks = size / v.unit + (size % v.unit != 0);
  if (!v.metadata) return blocks;
  uint64_t bytes = (blocks + map_blocks(blocks, v.unit)) * v.unit + entry_bytes(name);
  if (v.mft_records) bytes += ntfs_file_bytes(name);
  return std::max((bytes + v.quantum - 1) / v.quantum, name_cost(v, name) * v.name_units);
}

uint64_t dir_units(const volume_model& v, const char* name) {
  if (!v.metadata) return 1;
  uint64_t bytes = v.unit + entry_bytes(name);
  if (v.mft_records) bytes += ntfs_file_bytes(name);
  return std::max((bytes + v.quantum - 1) / v.quantum, name_cost(v, name) * v.name_units);
}

uint64_t dir_bytes(const volume_shape& shape) {
  return shape.unit ? shape.unit : FOLDER_UNIT;
}

uint64_t name_cost(const volume_model& v, const char* name) {
  return v.names_in_entries ? 1 + (leaf_length(name) + 12) / 13 : 1;
}

uint64_t manifest_line_units(const volume_model& v, const std::string& path) {
  return (base::manifest_line_bytes(path) + v.quantum - 1) / v.quantum;
}

uint64_t manifest_fixed_units(const volume_model& v) {
  const uint64_t header = sizeof base::MANIFEST_HEADER - 1;
  uint64_t bytes = 2 * v.unit + header;
  if (v.metadata) bytes += 2 * entry_bytes(".pako-0000000-0000000000") + v.unit;
  return (bytes + v.quantum - 1) / v.quantum;
}

uint64_t manifest_room_bytes(uint64_t bytes, uint64_t unit) {
  // FAT's clusters may be large; a folder volume's 512 bytes are its least.
  if (unit < 512) unit = 512;
  const uint64_t header = sizeof base::MANIFEST_HEADER - 1;
  return (bytes + header + unit - 1) / unit * unit + 2 * unit;
}

void hold_names(volume_model* v, uint64_t cost) {
  if (v->names == UINT64_MAX || cost <= v->names) return;
  // Every name taking more than 1/(names + 1) of a volume, no volume of
  // the plan needs more names than it has (and that many fit while the
  // capacity is at least names * (names + 1) units).
  v->name_units = v->capacity / (v->names + 1) + 1;
}

}  // namespace pako::volume
