#include "place/select.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "place/probe.h"
#include "platform/drives.h"
#include "platform/sys.h"
#include "base/file_table.h"
#include "base/settings.h"
#include "support/harness.h"
#include "support/mounts.h"

namespace pako::place {
namespace {

using base::file_table;

// A mounted volume whose figures the test sets: one-byte sectors, so any
// free byte count can be had exactly; what is in use is a sparse file of
// that many bytes on it (its size counts, no blocks round it up).
uint64_t g_free, g_used;
uint64_t g_unit = 1;  // bytes per block; both figures are whole blocks
bool g_fail;
unsigned long g_flags;  // f_flag: ST_RDONLY for a read-only mount

int fake_fstatvfs(int, struct statvfs* st) {
  if (g_fail) {
    errno = ENOMEDIUM;  // gone: an empty drive (any other failure ends the run)
    return -1;
  }
  memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = g_unit;
  st->f_bavail = st->f_bfree = g_free / g_unit;
  st->f_blocks = (g_free + g_used) / g_unit;
  st->f_flag = g_flags;
  return 0;
}

class BestFit : public testing::Test {
 protected:
  void SetUp() override {
    setenv("PAKO_DRIVE_A", dir_.path.c_str(), 1);
    unsetenv("PAKO_DRIVE_A_SIZE");
    platform::volumes_reset();
    platform::sys.fstatvfs = fake_fstatvfs;
    test::pretend_mounted(dir_.path);
    base::settings = base::settings_record{};
    base::limits = base::limits_record{};
    g_fail = false;
    g_unit = 1;
    g_flags = 0;
  }
  void TearDown() override {
    base::limits = base::limits_record{};
    platform::sys.fstatvfs = platform::sys_real().fstatvfs;
    test::forget_mounts();
    unsetenv("PAKO_DRIVE_A");
    platform::volumes_reset();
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
  void use(uint64_t used) {
    g_used = used;
    std::string path = dir_.at("in-use");
    test::write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(used)), 0);
  }

  int32_t pick(uint64_t free, uint64_t used, std::string* out = nullptr) {
    g_free = free;
    use(used);
    testing::internal::CaptureStdout();
    // Every pick is a fresh look at the volume, as after a change.
    volume().release();
    int32_t r = best_fit_file(volume(), index_);
    fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return r;
  }

  platform::volume& volume() { return *platform::volume_of_drive('A'); }
  int64_t probe() {
    volume().release();
    last_ = probe_diskette(volume());
    return last_.free_bytes;
  }

  test::temp_dir dir_;
  std::vector<std::string> names_;
  fit_index index_;
  probe_result last_;
};

TEST_F(BestFit, LargestThatFits) {
  load({600, 900, 300});
  EXPECT_EQ(pick(900, 5000), 1);  // room 0
  EXPECT_EQ(pick(800, 5000), 0);  // room 200
  EXPECT_EQ(pick(299, 5000), -1);
  EXPECT_EQ(file_table.files_left, 3u);  // not blank: nothing dropped
}

// Entries passed over on the volume in the drive are not chosen, by the
// scan or the index, until the volume changes; nothing else changes.
TEST_F(BestFit, PassedOverWaitsForAnotherVolume) {
  for (uint32_t files : {base::MAX_FILES, base::MAX_FILES + 1}) {
    base::limits.max_files = files;
    load({600, 900, 300});
    selector s;
    index_ = fit_index{};
    g_free = 1000;
    use(5000);
    EXPECT_EQ(select_file(volume(), s), 1);
    pass_over(s, 1);
    EXPECT_EQ(select_file(volume(), s), 0);
    pass_over(s, 0);
    EXPECT_EQ(select_file(volume(), s), 2);
    volume_changed(s);
    EXPECT_EQ(select_file(volume(), s), 1);
    EXPECT_EQ(file_table.files_left, 3u);
  }
}

// A FAT volume (statfs says so) takes no file of 4 GiB or more: such a file
// counts as larger than the volume, and is passed over with its message,
// blank volume or not; the others are chosen as ever.
int fat_fstatfs(int fd, struct statfs* st) {
  int rc = platform::sys_real().fstatfs(fd, st);
  st->f_type = 0x4d44;
  return rc;
}

TEST_F(BestFit, FileOverTheFileSystemsLimitIsTooLarge) {
  base::limits.max_file_size = 8ull << 30;
  platform::sys.fstatfs = fat_fstatfs;
  for (uint64_t used : {uint64_t{0}, uint64_t{5000}}) {
    SCOPED_TRACE(used);
    load({});
    std::vector<std::string> names = {"big", "fits", "small"};
    const uint64_t sizes[] = {4ull << 30, (4ull << 30) - 1, 1000};
    for (size_t i = 0; i < 3; i++) {
      file_table.file_name[i] = names[i].data();
      file_table.file_size[i] = sizes[i];
    }
    file_table.file_count = file_table.files_left = 3;
    index_ = fit_index{};
    std::string out;
    EXPECT_EQ(pick(6ull << 30, used, &out), 1);
    EXPECT_EQ(out, "big is larger than your diskette size - skipping\n");
    EXPECT_EQ(file_table.files_left, 2u);
  }
  platform::sys.fstatfs = platform::sys_real().fstatfs;
}

// A read-only volume is said to be so: nothing is chosen, nothing dropped,
// also when it is blank.
TEST_F(BestFit, ReadOnlyVolumeTakesNothing) {
  load({600, 2000});
  g_flags = ST_RDONLY;
  std::string out;
  EXPECT_EQ(pick(1000, 0, &out), -1);
  EXPECT_EQ(out, "The diskette in drive A: cannot be written (read-only).\n");
  EXPECT_EQ(file_table.files_left, 2u);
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

// Larger than the whole volume, it never fits one of its kind: passed over
// also when the volume is not blank.
TEST_F(BestFit, LargerThanTheWholeVolumeIsDroppedBlankOrNot) {
  load({3000, 700, 2400});
  std::string out;
  EXPECT_EQ(pick(1000, 1500, &out), 1);  // 2500 in all
  EXPECT_EQ(out, "f0 is larger than your diskette size - skipping\n");
  EXPECT_EQ(file_table.files_left, 2u);
  EXPECT_EQ(pick(1000, 1500, &out), 1);
  EXPECT_EQ(out, "");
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
  EXPECT_EQ(probe(), -1);
  EXPECT_FALSE(last_.blank_flag);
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
  use(0);
  EXPECT_EQ(probe(), 1000);
  EXPECT_TRUE(last_.blank_flag);
  use(5000);
  EXPECT_EQ(probe(), 1000);
  EXPECT_FALSE(last_.blank_flag);
  use(0);
  probe();
  EXPECT_TRUE(last_.blank_flag);
  // A large volume: free is capped below 2 GiB, blank still judged on use.
  g_free = 5ull << 30;
  EXPECT_EQ(probe(), INT32_MAX);
  EXPECT_TRUE(last_.blank_flag);
}

TEST_F(BestFit, FreeSpaceIsUncappedOnlyWithFilesPastTwoGibibytes) {
  g_unit = 4096;
  g_free = 5ull << 30;
  use(0);
  base::limits.max_file_size = INT32_MAX;  // no admitted file can tell
  EXPECT_EQ(probe(), INT32_MAX);
  base::limits.max_file_size = uint64_t{INT32_MAX} + 1;
  EXPECT_EQ(probe(), 5ll << 30);
  g_free = 3ull << 40;  // past 32 bits of 512-byte units too
  EXPECT_EQ(probe(), 3ll << 40);
  g_free = 5ull << 30;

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
  EXPECT_EQ(probe(), 5ll << 30);
}

// One seeded run of choices, replayed against either way of choosing: the
// volume's free space and blank flag follow from what was chosen, a failed
// probe or a retirement from elsewhere (a skipped copy) comes now and then,
// and new volumes are of random size, zero and nearly blank among them.
struct replay {
  std::vector<int32_t> results;
  std::vector<uint32_t> files_left;
  std::string printed;
};

replay run_choices(uint32_t seed, const std::vector<uint64_t>& sizes, uint64_t capacity,
                   int32_t (*choose)(base::byte_count, bool, fit_index&)) {
  std::vector<std::string> names(sizes.size());
  base::table_clear();
  for (size_t i = 0; i < sizes.size(); i++) {
    names[i] = "f" + std::to_string(i);
    file_table.file_name[i] = names[i].data();
    file_table.file_size[i] = sizes[i];
  }
  file_table.file_count = file_table.files_left = static_cast<uint32_t>(sizes.size());
  fit_index index;

  std::mt19937_64 rng(seed);
  auto chance = [&rng](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto new_volume = [&](uint64_t* used) {
    uint64_t cap = chance(10) ? 0 : chance(20) ? rng() % (capacity + 1) : capacity;
    *used = chance(30) ? rng() % 2048 : 0;  // at most 1024 in use is still blank
    if (*used > cap) *used = cap;
    return cap;
  };
  uint64_t used = 0;
  uint64_t cap = new_volume(&used);
  replay r;
  testing::internal::CaptureStdout();
  for (int step = 0; file_table.files_left > 0 && step < 4 * static_cast<int>(sizes.size()) + 50;
       step++) {
    bool failed = chance(5);
    base::byte_count free = failed ? UINT64_MAX : cap - used;
    bool blank = !failed && used <= BLANK_SLACK;
    int32_t pick = choose(free, blank, index);
    r.results.push_back(pick);
    r.files_left.push_back(file_table.files_left);
    if (pick >= 0) {
      // The copy takes whole 512-byte units.
      used += (file_table.file_size[pick] + 511) / 512 * 512;
      if (used > cap) used = cap;
      base::entry_retire(static_cast<uint32_t>(pick));
    } else if (!failed) {
      cap = new_volume(&used);
    }
    if (chance(3)) {
      uint32_t i = static_cast<uint32_t>(rng() % sizes.size());
      if (base::entry_pending(i)) base::entry_retire(i);
    }
  }
  fflush(stdout);
  r.printed = testing::internal::GetCapturedStdout();
  return r;
}

TEST(BestFitIndex, ChoosesExactlyWhatTheScanChooses) {
  struct shape {
    uint32_t files;
    uint64_t low, high;  // sizes drawn from low..high, in steps of `step`
    uint64_t step;
    uint64_t capacity;
  } shapes[] = {
      {300, 1, 40, 1, 100},                           // many ties
      {2000, 100, 1474560, 1, 1474560},               // diskettes
      {1500, 512, 512 * 600, 512, 512 * 1000},        // whole units, ties
      {1000, 1, 3000000, 1, 1474560},                 // many drops
      {800, 1ull << 30, 5ull << 30, 1ull << 28, 8ull << 30},  // past 32 bits
      {1, 5, 5, 1, 5},
  };
  for (uint32_t seed = 1; seed <= 24; seed++) {
    const shape& sh = shapes[seed % std::size(shapes)];
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 gen(seed * 7919);
    std::vector<uint64_t> sizes(sh.files);
    for (auto& s : sizes) s = sh.low + (gen() % ((sh.high - sh.low) / sh.step + 1)) * sh.step;
    auto scan_way = [](base::byte_count free, bool blank, fit_index&) {
      return best_fit_scan(free, blank);
    };
    replay scan = run_choices(seed, sizes, sh.capacity, scan_way);
    replay fast = run_choices(seed, sizes, sh.capacity, best_fit_indexed);
    size_t n = std::min(scan.results.size(), fast.results.size());
    for (size_t k = 0; k < n; k++) {
      ASSERT_EQ(fast.results[k], scan.results[k]) << "choice " << k;
      ASSERT_EQ(fast.files_left[k], scan.files_left[k]) << "choice " << k;
    }
    ASSERT_EQ(fast.results.size(), scan.results.size());
    EXPECT_EQ(fast.printed, scan.printed);
    EXPECT_NE(scan.results.size(), 0u);
  }
  base::table_clear();
}

}  // namespace
}  // namespace pako::place
