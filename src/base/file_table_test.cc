#include "base/file_table.h"

#include <string>

#include "gtest/gtest.h"
#include "platform/fault.h"

namespace pako::base {
namespace {

TEST(FileTable, HundredThousandEntriesKeepTheirPlaces) {
  constexpr uint32_t N = 100000;
  file_table table;
  for (uint32_t i = 0; i < N; i++)
    ASSERT_TRUE(table.add(("f" + std::to_string(i)).c_str(), (uint64_t{i} << 20) + i + 1));
  ASSERT_EQ(table.count(), N);
  for (uint32_t i = 0; i < N; i++) {
    ASSERT_EQ(table.name(i), "f" + std::to_string(i)) << i;
    ASSERT_EQ(table.size(i), (uint64_t{i} << 20) + i + 1) << i;  // past 32 bits too
  }
  table.files_left = N;
  table.retire(N - 1);
  EXPECT_FALSE(table.pending(N - 1));
  EXPECT_TRUE(table.pending(N - 2));
  EXPECT_EQ(table.files_left, N - 1);
  table.retire(0, RETIRE_UNCOUNTED);  // the planner's drops
  EXPECT_FALSE(table.pending(0));
  EXPECT_EQ(table.files_left, N - 1);
}

// The name's copy is the allocation that can fail: the table is then as it
// was, and the next entry goes in once there is memory again.
TEST(FileTable, OutOfMemoryLeavesTheTableAsItWas) {
  file_table table;
  ASSERT_TRUE(table.add("kept", 7));
  // Names share blocks of the heap: one too long for the block that has
  // room needs a new one, which the heap refuses.
  const std::string lost(100000, 'x');
  ASSERT_TRUE(platform::fault_install("malloc=ENOMEM"));
  EXPECT_FALSE(table.add(lost.c_str(), 8));
  platform::fault_clear();
  ASSERT_EQ(table.count(), 1u);
  EXPECT_STREQ(table.name(0), "kept");
  EXPECT_EQ(table.size(0), 7u);
  EXPECT_TRUE(table.add("next", 9));
  EXPECT_STREQ(table.name(1), "next");
}

}  // namespace
}  // namespace pako::base
