// The tree a run's entries make on a volume: the directories each needs
// there (two that the volume takes for one, by name or by folding case,
// are one) and the name each copy takes, so that the choice, the listing
// and the plan count a directory once per volume and never put two files
// that take one name on one volume. Pure logic over the file table; main
// thread only.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file_table.h"
#include "volume/file_system.h"

namespace pako::place {

using base::NO_DIR;
constexpr uint32_t NO_NAME = UINT32_MAX;

// Whether a file system of this family takes names that differ in case
// for one (FAT, exFAT, and one whose kind could not be told).
bool folds_case(volume::fs_family family);

struct tree_model {
  bool built = false;
  bool folded = false;
  // Per directory of the table: the volume's directory it is (NO_DIR for
  // the root, where a named "." puts its files).
  std::vector<uint32_t> vdir_of;
  // Per volume directory: its parent (NO_DIR: the root), a directory of
  // the table it stands for, and its depth from 1.
  std::vector<uint32_t> parent, rep, depth;
  // Per entry: the volume directory it goes into, and the name it takes
  // there (NO_NAME for a directory to make).
  std::vector<uint32_t> entry_dir, name_id;
  uint32_t names = 0;
  bool conflicts = false;  // two entries take one name
  bool any_dirs = false;   // some entry goes below the root
  // Whether the tree changes anything: without, every file goes into the
  // root under a name of its own, as in a flat run.
  bool matters() const { return conflicts || any_dirs; }
};

// Builds the model of the table's entries (names folded to lower case when
// `folded`).
void tree_build(tree_model& m, const base::file_table& table, bool folded);
// The path of a volume directory below the root, parts joined by "/".
std::string tree_dir_path(const tree_model& m, const base::file_table& table, uint32_t v);
// Entries grouped by the volume directory their copies go into: the
// directories of a tree (those of the target and the root left out), each
// with its files.
std::vector<std::vector<uint32_t>> tree_folders(const tree_model& m,
                                                const base::file_table& table);

// What stands on the volume in the drive, as far as this run knows: the
// directories and names its copies took there, and the directories found
// there when asked. A new volume forgets it all.
struct tree_marks {
  uint32_t serial = 1;
  std::vector<uint32_t> dir_on, dir_asked, name_on;
  void next_volume() { serial++; }
};

// The rules of a volume beside its free space: what a directory costs
// there, and how to ask it whether one stands there already (nullptr: a
// volume on paper, blank).
struct tree_rules {
  tree_model* model = nullptr;
  tree_marks* marks = nullptr;
  const base::file_table* table = nullptr;
  uint64_t dir_bytes = 0;
  std::function<bool(const std::string&)> ask;

  // Bytes the directories entry i needs and the volume lacks would take.
  uint64_t extra(uint32_t i) const;
  // The same on a volume that holds none of them.
  uint64_t full(uint32_t i) const;
  // Whether another copy took entry i's name on the volume.
  bool taken(uint32_t i) const;
  // Entry i's copy is on the volume: its directories and its name.
  void place(uint32_t i) const;
};

}  // namespace pako::place
