// What a file costs a volume, by the rules of its file system: its size in
// whole allocation units, and on a mounted file system its block map and
// directory entry (ext2, FAT, exFAT) or its file record (NTFS). The
// planner packs in these units, and the listing counts a copy by them, so
// that a plan holds on the volume.
#pragma once

#include <stdint.h>

#include <string>

#include "volume/file_system.h"

namespace pako::volume {

// What a volume is made of, as a measurement found it.
struct volume_shape {
  uint64_t unit = 0;       // allocation unit in bytes; 0: count bytes
  bool metadata = false;   // files cost block maps and directory entries
  fs_family family = fs_family::OTHER;
  uint64_t names = UINT64_MAX;         // files that can still be made
  uint64_t root_entries = UINT64_MAX;  // free entries of a fixed root
};

// What a blank volume holds and what a file takes of it, in the planner's
// units: allocation units on a folder volume; on a mounted volume 4-byte
// quanta, so that directory entries count too.
struct volume_model {
  uint64_t unit = 1;        // allocation unit, bytes
  uint64_t quantum = 1;     // bytes per planner unit
  bool metadata = false;    // files cost block maps and directory entries
  uint64_t capacity = 0;    // planner units of a blank volume
  bool mft_records = false; // each file costs an NTFS file record too
  // What a blank volume can name: files (free inodes), or, in a root
  // directory of fixed size (FAT12, FAT16), 32-byte entries, each file
  // taking one and its long-name entries. UINT64_MAX: no such limit.
  uint64_t names = UINT64_MAX;
  bool names_in_entries = false;
  uint64_t name_units = 0;  // what each name takes at least (hold_names)
};

// The model of a volume of this shape holding `free` bytes; on a mounted
// volume the capacity keeps back what the directory of entries of
// `entries` bytes in all (entry_bytes) may need beyond them.
volume_model model_of(const volume_shape& shape, int64_t free, uint64_t entries);
// Planner units a file of `size` bytes named `name` (its last component
// is what the volume stores) takes on such a volume: its size rounded up to
// whole units, plus on a mounted volume its block map and directory entry.
uint64_t file_units(const volume_model& v, uint64_t size, const char* name);
// Planner units a directory named `name` takes: a unit on a folder volume;
// on a mounted one its block (ext2) or cluster (FAT, exFAT), its entry in
// its parent, and on NTFS its file record.
uint64_t dir_units(const volume_model& v, const char* name);
// Bytes a directory takes on a volume of this shape, as the choice of the
// next file counts them beside the free space: one allocation unit.
uint64_t dir_bytes(const volume_shape& shape);
// The names (see volume_model) a file named `name` takes.
uint64_t name_cost(const volume_model& v, const char* name);
// The bytes a directory entry for `name` may take: the largest of an ext2
// entry, a FAT entry with its long-name entries and an exFAT entry set.
uint64_t entry_bytes(const char* name);
// Makes the model hold in names as well, for a plan whose files take
// `cost` names in all: where a blank volume has fewer, every name takes
// more than 1/(names + 1) of its capacity, so no planned volume needs more
// names than it has.
void hold_names(volume_model* v, uint64_t cost);

// Under /V each volume carries a manifest (base/manifest_text.h), written
// beside the one there: the planner units its line for a file of `path`
// on the volume takes, and those the manifest takes besides its lines (its
// first line, its entry, the unit its last line may open, the temporary
// it is written to), kept back from each volume's capacity.
uint64_t manifest_line_units(const volume_model& v, const std::string& path);
uint64_t manifest_fixed_units(const volume_model& v);
// The same in bytes, for choosing by free space: what a manifest of
// `bytes` (its lines, and the one there before, which it is written
// beside) needs on a volume of this allocation unit.
uint64_t manifest_room_bytes(uint64_t bytes, uint64_t unit);

}  // namespace pako::volume
