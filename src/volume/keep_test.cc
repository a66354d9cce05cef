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
  EXPECT_NE(k.copy_of(same_number), nullptr);
  EXPECT_EQ(k.copy_of(other_number), nullptr);
  const copy_made* found = k.copy_of(other_number, false);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->dest, "A:readme.txt");
  for (const platform::file_identity& other :
       {file(8, 4, 3000, 100), file(7, 4, 3001, 100), file(7, 4, 3000, 101)})
    EXPECT_EQ(k.copy_of(other, false), nullptr);
}

}  // namespace
}  // namespace pako::volume
