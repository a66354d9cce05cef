// Plans that hold with the tree: what directories cost each volume of the
// plan (once per volume where a file needs them), no two files of one name
// on one volume, and, under /S, folders kept whole where that costs no
// volume. Pure logic over the table and its tree model (volume_tree.h);
// the bin-packing search (binpack.h) packs the files alone, and these
// passes make its plan hold and cut the folders it splits.
#pragma once

#include <stdint.h>

#include <vector>

#include "place/tree_pack.h"

namespace pako::place {

// Whether it holds: every volume within capacity with its directories, no
// name twice on one.
bool plan_holds(const tree_pack& p, const tree_plan& plan);
// The folders (volume directories of a tree, with their files) whose files
// lie on more than one volume.
uint32_t folders_split(const tree_pack& p, const tree_plan& plan);

// The default mode's packing: volume after volume, the largest file that
// still fits there with its directories and under a name free there.
tree_plan pack_largest_first(const tree_pack& p);
// A plan that holds made of `plan` (which may not: the search counts no
// directories and no names): files kept where they fit, the others put
// where they fit best, on a new volume only where none has room.
tree_plan plan_repair(const tree_pack& p, const tree_plan& plan);
// Whole folders, largest first, each where it fits best among `volumes`
// volumes; the folders left over split, file by file, into the gaps, and
// onto new volumes only where nothing has room.
tree_plan pack_folders(const tree_pack& p, uint32_t volumes);
// Volume after volume: the largest whole folders that still fit, then the
// room left filled as closely as it can be with files of one folder (the
// subset of its files that fills it best), whose other files begin the
// next volume. Each folder then lies on at most two volumes (one larger
// than a volume on more), and a volume's room is lost only below what the
// best subset leaves: for sets that fill their volumes to the last few
// hundred kilobytes.
tree_plan pack_in_turn(const tree_pack& p);
// The items for a search that keeps folders whole: every folder one item,
// but the `loose` folders with the most files (and every folder larger than
// a volume) one item per file; files outside folders one item each. Per
// item its entries.
std::vector<std::vector<uint32_t>> folder_items(const tree_pack& p, uint32_t loose);
// The plan of a search's bins for such items (BP_UNPLACED: none).
tree_plan plan_of_items(const tree_pack& p, const std::vector<std::vector<uint32_t>>& items,
                        const std::vector<uint32_t>& bin);
// Moves and swaps that leave fewer folders split, on no more volumes, the
// plan holding throughout.
void cut_splits(const tree_pack& p, tree_plan* plan);

}  // namespace pako::place
