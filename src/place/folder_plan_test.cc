#include "place/folder_plan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pako::place {
namespace {

// A tree as /S loads it: `top` named, artists below it, albums below them,
// tracks of `low`..`high` units in each album (names repeat from album to
// album), on volumes of `capacity` units where a directory takes one.
struct library {
  base::file_table table;
  tree_model model;

  library(uint32_t seed, uint32_t albums, uint64_t low, uint64_t high, uint32_t tracks_low = 8,
          uint32_t tracks_high = 16) {
    std::mt19937 rng(seed);
    base::dir_entry top;
    uint32_t root = table.add_dir(top, "lib", "lib");
    uint32_t artist = NO_DIR;
    for (uint32_t a = 0; a < albums; a++) {
      base::dir_entry d;
      if (a % 3 == 0) {
        d.parent = root;
        artist = table.add_dir(d, ("Artist" + std::to_string(a / 3)).c_str());
      }
      d.parent = artist;
      uint32_t album = table.add_dir(d, ("Album" + std::to_string(a)).c_str());
      uint32_t n = std::uniform_int_distribution<uint32_t>(tracks_low, tracks_high)(rng);
      for (uint32_t t = 0; t < n; t++)
        table.add(("t" + std::to_string(t)).c_str(),
                  std::uniform_int_distribution<uint64_t>(low, high)(rng), album,
                  base::file_entry::FOUND);
    }
    table.folders = true;
    table.files_left = table.count();
    tree_build(model, table, false);
  }

  tree_pack pack(uint64_t capacity) {
    tree_pack p{table, model, {}, {}, std::vector<uint64_t>(model.parent.size(), 1), capacity};
    for (uint32_t i = 0; i < table.count(); i++) {
      p.entries.push_back(i);
      p.units.push_back(table.size(i));
    }
    return p;
  }
};

uint64_t total_units(const tree_pack& p) {
  uint64_t sum = 0;
  for (uint64_t u : p.units) sum += u;
  return sum;
}

// Every pass leaves a plan that holds: each volume within capacity with
// its directories, no name twice in one directory of one volume; the
// splits never grow under cut_splits, nor the volumes.
TEST(FolderPlan, EveryPassHolds) {
  struct shape {
    uint32_t albums;
    uint64_t low, high, capacity;
  } shapes[] = {
      {40, 100, 400, 3000},    // a few albums a volume
      {120, 800, 1600, 12000}, // music-like, tight
      {30, 1, 30, 200},        // many small files, directories count
      {10, 500, 2000, 2500},   // an album takes more than a volume
  };
  for (uint32_t seed = 1; seed <= 12; seed++) {
    const shape& sh = shapes[seed % std::size(shapes)];
    SCOPED_TRACE("seed " + std::to_string(seed));
    library lib(seed, sh.albums, sh.low, sh.high);
    tree_pack p = lib.pack(sh.capacity);
    tree_plan first = pack_largest_first(p);
    ASSERT_TRUE(plan_holds(p, first));
    const uint32_t at_least = static_cast<uint32_t>((total_units(p) + sh.capacity - 1) / sh.capacity);
    EXPECT_GE(plan_volumes(first), at_least);
    tree_plan folders = pack_folders(p, plan_volumes(first));
    ASSERT_TRUE(plan_holds(p, folders));
    for (tree_plan plan : {first, folders}) {
      const uint32_t volumes = plan_volumes(plan), split = folders_split(p, plan);
      cut_splits(p, &plan);
      ASSERT_TRUE(plan_holds(p, plan));
      EXPECT_LE(plan_volumes(plan), volumes);
      EXPECT_LE(folders_split(p, plan), split);
    }
  }
}

// A plan that does not hold (a search that counts no directories and no
// names) is repaired into one that does, keeping what fits.
TEST(FolderPlan, RepairMakesAnyPlanHold) {
  library lib(7, 30, 100, 300);
  tree_pack p = lib.pack(2000);
  // Everything on one volume: far over, and every track name many times.
  tree_plan all(p.size(), 0);
  ASSERT_FALSE(plan_holds(p, all));
  tree_plan fixed = plan_repair(p, all);
  EXPECT_TRUE(plan_holds(p, fixed));
  tree_plan first = pack_largest_first(p);
  EXPECT_EQ(plan_repair(p, first), first);
}

// Folders that fit whole at the fewest volumes are kept whole: albums of
// 10 tracks of 100 units, two to a volume of 2010 (the album and its
// directories: lib, the artist, the album).
TEST(FolderPlan, FoldersThatFitWholeAreNotSplit) {
  library lib(3, 12, 100, 100, 10, 10);
  tree_pack p = lib.pack(2010);
  tree_plan first = pack_largest_first(p);
  tree_plan plan = pack_folders(p, 6);
  EXPECT_TRUE(plan_holds(p, plan));
  EXPECT_EQ(plan_volumes(plan), 6u);
  EXPECT_EQ(folders_split(p, plan), 0u);
  cut_splits(p, &first);
  EXPECT_TRUE(plan_holds(p, first));
  EXPECT_LE(plan_volumes(first), 6u + 1);
}

// Two files of one name in one directory of a volume: never, even where
// they would fit.
TEST(FolderPlan, NamesNeverMeetOnAVolume) {
  base::file_table table;
  for (int i = 0; i < 6; i++) table.add(i % 2 ? "a/README" : "b/README", 10);
  table.files_left = table.count();
  tree_model model;
  tree_build(model, table, false);
  ASSERT_TRUE(model.conflicts);
  tree_pack p{table, model, {}, {}, {}, 1000};
  for (uint32_t i = 0; i < table.count(); i++) {
    p.entries.push_back(i);
    p.units.push_back(10);
  }
  tree_plan plan = pack_largest_first(p);
  EXPECT_TRUE(plan_holds(p, plan));
  EXPECT_EQ(plan_volumes(plan), 6u);
  EXPECT_EQ(plan_volumes(plan_repair(p, tree_plan(6, 0))), 6u);
}

}  // namespace
}  // namespace pako::place
