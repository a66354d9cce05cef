#include "place/select.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "place/probe.h"
#include "platform/drives.h"
#include "platform/sys.h"
#include "base/file_table.h"
#include "base/settings.h"
#include "support/harness.h"

namespace pako::place {
namespace {

using base::file_table;

// A mounted volume whose figures the test sets: one-byte sectors, so any
// free and used byte count can be had exactly.
uint64_t g_free, g_used;
uint64_t g_unit = 1;  // bytes per block; both figures are whole blocks
bool g_fail;

int fake_fstatvfs(int, struct statvfs* st) {
  if (g_fail) {
    errno = EIO;
    return -1;
  }
  memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = g_unit;
  st->f_bavail = st->f_bfree = g_free / g_unit;
  st->f_blocks = (g_free + g_used) / g_unit;
  return 0;
}

class BestFit : public testing::Test {
 protected:
  void SetUp() override {
    setenv("PAKO_DRIVE_A", dir_.path.c_str(), 1);
    unsetenv("PAKO_DRIVE_A_SIZE");
    platform::drive_reset();
    platform::sys.fstatvfs = fake_fstatvfs;
    target = target_record{};
    target.target_drive = 'A';
    base::settings = base::settings_record{};
    base::limits = base::limits_record{};
    g_fail = false;
    g_unit = 1;
  }
  void TearDown() override {
    base::limits = base::limits_record{};
    platform::sys.fstatvfs = platform::sys_real().fstatvfs;
    unsetenv("PAKO_DRIVE_A");
    platform::drive_reset();
  }

  void load(std::vector<uint32_t> sizes) {
    names_.clear();
    names_.reserve(sizes.size());
    for (size_t i = 0; i < sizes.size(); i++) {
      names_.push_back("f" + std::to_string(i));
      file_table.file_name[i] = names_.back().data();
      file_table.file_size[i] = sizes[i];
    }
    file_table.file_count = file_table.files_left = sizes.size();
  }

  // Picks with the volume at free/used bytes; returns the choice and what
  // was printed.
  int32_t pick(uint64_t free, uint64_t used, std::string* out = nullptr) {
    g_free = free;
    g_used = used;
    testing::internal::CaptureStdout();
    int32_t r = select_file();
    fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return r;
  }

  test::temp_dir dir_;
  std::vector<std::string> names_;
};

TEST_F(BestFit, LargestThatFits) {
  load({600, 900, 300});
  EXPECT_EQ(pick(900, 5000), 1);  // room 0
  EXPECT_EQ(pick(800, 5000), 0);  // room 200
  EXPECT_EQ(pick(299, 5000), -1);
  EXPECT_EQ(file_table.files_left, 3u);  // not blank: nothing dropped
}

TEST_F(BestFit, EqualSizesGoToTheHigherIndex) {
  load({500, 500, 100});
  EXPECT_EQ(pick(1000, 5000), 1);
  base::entry_retire(1, base::RETIRE_UNCOUNTED);
  EXPECT_EQ(pick(500, 5000), 0);
}

TEST_F(BestFit, BlankDisketteDropsTooLargeFilesInTableOrder) {
  load({2000, 700, 3000, 400});
  std::string out;
  EXPECT_EQ(pick(1000, 1024, &out), 1);  // 1024 bytes in use is still blank
  EXPECT_EQ(out,
            "f0 is larger than your diskette size - skipping\n"
            "f2 is larger than your diskette size - skipping\n");
  EXPECT_EQ(file_table.files_left, 2u);
  EXPECT_EQ(file_table.file_name[0][0], '\0');
  EXPECT_EQ(file_table.file_name[2][0], '\0');
  // Dropped entries are never looked at again.
  EXPECT_EQ(pick(1000, 0, &out), 1);
  EXPECT_EQ(out, "");
}

TEST_F(BestFit, NotBlankAt1025BytesInUse) {
  load({2000, 700});
  std::string out;
  EXPECT_EQ(pick(1000, 1025, &out), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(file_table.files_left, 2u);
}

TEST_F(BestFit, DroppingEverythingStillAsksForADiskette) {
  load({2000, 3000});
  EXPECT_EQ(pick(1000, 0), -1);
  EXPECT_EQ(file_table.files_left, 0u);
}

TEST_F(BestFit, FailedProbeDropsNothingAndFitsNothing) {
  load({1, 2000});
  g_fail = true;
  std::string out;
  EXPECT_EQ(pick(0, 0, &out), -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(file_table.files_left, 2u);
  EXPECT_EQ(target.blank_flag, 0);
}

TEST_F(BestFit, EmptyTable) {
  load({});
  EXPECT_EQ(pick(1000, 0), -1);
}

TEST_F(BestFit, AllFitLargestFirst) {
  load({10, 40, 30, 20, 40});
  std::vector<int32_t> order;
  uint64_t free = 1000;
  for (int32_t i; (i = pick(free, 2000)) >= 0;) {
    order.push_back(i);
    free -= file_table.file_size[i];
    base::entry_retire(i, base::RETIRE_UNCOUNTED);
  }
  EXPECT_EQ(order, (std::vector<int32_t>{4, 1, 2, 3, 0}));
}

TEST_F(BestFit, ProbeFlagFollowsTheLatestCall) {
  g_free = 1000;
  g_used = 0;
  EXPECT_EQ(probe_diskette(), 1000);
  EXPECT_EQ(target.blank_flag, 1);
  g_used = 5000;
  EXPECT_EQ(probe_diskette(), 1000);
  EXPECT_EQ(target.blank_flag, 0);
  g_used = 0;
  probe_diskette();
  EXPECT_EQ(target.blank_flag, 1);
  // A large volume: free is capped below 2 GiB, blank still judged on use.
  g_free = 5ull << 30;
  EXPECT_EQ(probe_diskette(), INT32_MAX);
  EXPECT_EQ(target.blank_flag, 1);
}

TEST_F(BestFit, FreeSpaceIsUncappedOnlyWithFilesPastTwoGibibytes) {
  g_unit = 4096;
  g_free = 5ull << 30;
  g_used = 0;
  base::limits.max_file_size = INT32_MAX;  // no admitted file can tell
  EXPECT_EQ(probe_diskette(), INT32_MAX);
  base::limits.max_file_size = uint64_t{INT32_MAX} + 1;
  EXPECT_EQ(probe_diskette(), 5ll << 30);

  // Sizes and room in 64 bits: the 4 GiB file fits 5 GiB with 1 GiB left,
  // a larger one is dropped on the blank volume.
  base::limits.max_file_size = 8ull << 30;
  load({0, 0, 0});
  file_table.file_size[0] = 3ull << 30;
  file_table.file_size[1] = (4ull << 30) + 1;
  file_table.file_size[2] = (5ull << 30) + 1;
  std::string out;
  EXPECT_EQ(pick(5ull << 30, 0, &out), 1);
  EXPECT_EQ(out, "f2 is larger than your diskette size - skipping\n");
  EXPECT_EQ(target.free_bytes, 5ull << 30);
}

}  // namespace
}  // namespace pako::place
