#include "base/file_table.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault.h"

namespace pako::base {
namespace {

class FileTable : public testing::Test {
 protected:
  void SetUp() override { table_clear(); }
  void TearDown() override {
    platform::fault_clear();
    table_clear();
  }
};

TEST_F(FileTable, DefaultTableNeedsNoAllocation) {
  platform::fault_install("malloc+=ENOMEM");
  char** names = file_table.file_name;
  EXPECT_TRUE(table_reserve(MAX_FILES));
  EXPECT_EQ(file_table.file_name, names);
  EXPECT_GE(file_table.file_slots, MAX_FILES);
}

TEST_F(FileTable, HundredThousandEntriesKeepTheirPlaces) {
  constexpr uint32_t N = 100000;
  std::vector<std::string> names(N);
  uint32_t grown = 0;
  for (uint32_t i = 0; i < N; i++) {
    uint32_t slots = file_table.file_slots;
    ASSERT_TRUE(table_reserve(i + 1));
    if (file_table.file_slots != slots) grown++;
    // New slots are unused until filled.
    ASSERT_EQ(file_table.file_name[i], nullptr);
    names[i] = "f" + std::to_string(i);
    file_table.file_name[i] = names[i].data();
    file_table.file_size[i] = (uint64_t{i} << 20) + i + 1;  // past 32 bits too
  }
  // Doubling: a handful of moves, not one per entry.
  EXPECT_LE(grown, 6u);
  for (uint32_t i = 0; i < N; i++) {
    ASSERT_EQ(file_table.file_name[i], names[i].data()) << i;
    ASSERT_EQ(file_table.file_size[i], (uint64_t{i} << 20) + i + 1) << i;
  }
  file_table.file_count = file_table.files_left = N;
  entry_retire(N - 1);
  EXPECT_FALSE(entry_pending(N - 1));
  EXPECT_TRUE(entry_pending(N - 2));
  EXPECT_EQ(file_table.files_left, N - 1);
}

TEST_F(FileTable, OutOfMemoryLeavesTheTableAsItWas) {
  std::string name = "kept";
  file_table.file_name[0] = name.data();
  file_table.file_size[0] = 7;
  uint32_t slots = file_table.file_slots;
  for (const char* rules : {"malloc=ENOMEM", "malloc@2=ENOMEM"}) {
    SCOPED_TRACE(rules);
    ASSERT_TRUE(platform::fault_install(rules));
    EXPECT_FALSE(table_reserve(slots + 1));
    platform::fault_clear();
    EXPECT_EQ(file_table.file_slots, slots);
    EXPECT_EQ(file_table.file_name[0], name.data());
    EXPECT_EQ(file_table.file_size[0], 7u);
  }
  EXPECT_TRUE(table_reserve(slots + 1));
  EXPECT_EQ(file_table.file_name[0], name.data());
  EXPECT_EQ(file_table.file_name[slots], nullptr);
}

}  // namespace
}  // namespace pako::base
