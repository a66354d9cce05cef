#include "volume/keep.h"

#include "gtest/gtest.h"
#include "base/file_table.h"
#include "volume/drives.h"

namespace pako::volume {
namespace {

platform::file_identity file(uint64_t dev, uint64_t ino, int64_t size, time_t mtime) {
  platform::file_identity id;
  id.dev = dev;
  id.ino = ino;
  id.size = size;
  id.mtime = {mtime, 0};
  return id;
}

// A copy of this run is known by its number where numbers name files; where
// they do not (FUSE numbers a file anew for each name it is looked up by), by
// its device, size and modification time.
TEST(Keep, CopyKnownByNumberOrWhereNumbersLieBySizeAndTime) {
  base::file_table table;
  drives none;
  keep k(table, none);
  k.note_sources();
  k.note_copy("A:readme.txt", file(7, 2, 3000, 100), file(1, 50, 3000, 90));
  const platform::file_identity same_number = file(7, 2, 3000, 100);
  const platform::file_identity other_number = file(7, 4, 3000, 100);
  EXPECT_TRUE(k.copy_of(same_number));
  EXPECT_FALSE(k.copy_of(other_number));
  std::optional<copy_made> found = k.copy_of(other_number, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dest, "A:readme.txt");
  EXPECT_EQ(found->source.ino, 50u);
  for (const platform::file_identity& other :
       {file(8, 4, 3000, 100), file(7, 4, 3001, 100), file(7, 4, 3000, 101)})
    EXPECT_FALSE(k.copy_of(other, false));
}

// Thousands of copies: each is found, and of two copies that are one file
// (a name written twice) or alike in size and time, the later one counts.
TEST(Keep, TheLatestOfManyCopiesIsFound) {
  base::file_table table;
  drives none;
  keep k(table, none);
  k.note_sources();
  for (uint64_t i = 1; i <= 5000; i++)
    k.note_copy("A:f" + std::to_string(i), file(7, i, 1000 + i % 7, 100), file(1, i, 1, 1));
  for (uint64_t i = 1; i <= 5000; i += 499) {
    std::optional<copy_made> c = k.copy_of(file(7, i, 1000 + i % 7, 100));
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(c->dest, "A:f" + std::to_string(i));
  }
  // File 7:3 written again, larger: the first copy of it is gone.
  k.note_copy("A:again", file(7, 3, 4000, 200), file(1, 9999, 1, 1));
  EXPECT_FALSE(k.copy_of(file(7, 3, 1003, 100)));
  EXPECT_EQ(k.copy_of(file(7, 3, 4000, 200))->source.ino, 9999u);
  // By size and time, the latest of those alike.
  EXPECT_EQ(k.copy_of(file(7, 0, 1000, 100), false)->dest, "A:f4998");
}

}  // namespace
}  // namespace pako::volume
