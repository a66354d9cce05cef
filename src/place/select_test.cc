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

#include "base/file_table.h"
#include "gtest/gtest.h"
#include "place/probe.h"
#include "support/fake_volume.h"
#include "support/harness.h"
#include "volume/drive.h"
#include "volume/drives.h"

namespace pako::place {
namespace {

// Drive A: a fake volume whose figures each test sets.
class BestFit : public testing::Test {
 protected:
  void SetUp() override { fake_ = &test::map_fake(drives_, 'A', dir_.path); }

  void load(std::vector<uint64_t> sizes, std::vector<std::string> names = {}) {
    table_.clear();
    for (size_t i = 0; i < sizes.size(); i++) {
      std::string name = i < names.size() ? names[i] : "f" + std::to_string(i);
      ASSERT_TRUE(table_.add(name.c_str(), sizes[i]));
    }
    table_.files_left = table_.count();
    s_.index = fit_index{};
    s_.left_by_plan.clear();
  }

  // Picks with the volume at free/used bytes; returns the choice (-1: none)
  // and what was printed.
  int32_t pick(uint64_t free, uint64_t used, std::string* out = nullptr) {
    bool read_only = fake_->space.read_only;
    fake_->set_space(free, used, unit_);
    fake_->space.read_only = read_only;
    testing::internal::CaptureStdout();
    // Every pick is a fresh look at the volume, as after a change.
    volume().release();
    std::optional<uint32_t> r = best_fit_file(volume(), s_);
    fflush(stdout);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return r ? static_cast<int32_t>(*r) : -1;
  }
  // The selector's choice: an entry, -1 for a new diskette, -2 for the end
  // of the plan.
  int32_t select() {
    selection r = select_file(volume(), s_);
    return r.kind == selection::COPY_FILE ? static_cast<int32_t>(r.index)
           : r.kind == selection::NEW_DISKETTE ? -1
                                               : -2;
  }

  volume::drive& volume() { return *drives_.find('A'); }
  // The free bytes a probe finds, -1 when it finds no volume.
  int64_t probe() {
    volume().release();
    last_ = probe_diskette(volume(), limits_);
    return last_.in_drive ? static_cast<int64_t>(last_.free_bytes) : -1;
  }

  test::temp_dir dir_;
  volume::drives drives_;
  test::fake_volume* fake_ = nullptr;
  uint64_t unit_ = 1;  // bytes per block of the fake volume
  base::file_table table_;
  base::limits limits_;
  base::account account_;
  selector s_{table_, limits_, account_};
  probe_result last_;
};

TEST_F(BestFit, LargestThatFits) {
  load({600, 900, 300});
  EXPECT_EQ(pick(900, 5000), 1);  // room 0
  EXPECT_EQ(pick(800, 5000), 0);  // room 200
  EXPECT_EQ(pick(299, 5000), -1);
  EXPECT_EQ(table_.files_left, 3u);  // not blank: nothing dropped
}

// Entries passed over on the volume in the drive are not chosen, by the
// scan or the index, until the volume changes; nothing else changes.
TEST_F(BestFit, PassedOverWaitsForAnotherVolume) {
  for (uint32_t files : {base::MAX_FILES, base::MAX_FILES + 1}) {
    limits_.max_files = files;
    load({600, 900, 300});
    fake_->set_space(1000, 5000, unit_);
    EXPECT_EQ(select(), 1);
    pass_over(s_, 1);
    EXPECT_EQ(select(), 0);
    pass_over(s_, 0);
    EXPECT_EQ(select(), 2);
    volume_changed(s_);
    EXPECT_EQ(select(), 1);
    EXPECT_EQ(table_.files_left, 3u);
  }
}

// An entry retired when its copy was made, and returned when the volume
// had no room for the copy at its commit: not chosen again on that volume,
// chosen on the next, by the scan and by the index (which had forgotten it).
TEST_F(BestFit, ReturnedEntryWaitsForTheNextVolume) {
  for (uint32_t files : {base::MAX_FILES, base::MAX_FILES + 1}) {
    limits_.max_files = files;
    load({600, 900, 300});
    fake_->set_space(1000, 5000, unit_);
    EXPECT_EQ(select(), 1);
    const std::string name = table_.name(1);
    table_.retire(1);
    EXPECT_EQ(select(), 0);  // the index lets the retired slot go
    table_.unretire(1, name[0]);
    returned(s_, 1);
    EXPECT_EQ(table_.files_left, 3u);
    EXPECT_STREQ(table_.name(1), name.c_str());
    EXPECT_EQ(select(), 0);
    volume_changed(s_);
    EXPECT_EQ(select(), 1);
  }
}

// A FAT volume takes no file of 4 GiB or more: such a file counts as larger
// than the volume, and is passed over with its message, blank volume or
// not; the others are chosen as ever.
TEST_F(BestFit, FileOverTheFileSystemsLimitIsTooLarge) {
  limits_.max_file_size = 8ull << 30;
  fake_->fs_limits.max_file_size = volume::family_max_file_size(volume::fs_family::FAT, 32768);
  for (uint64_t used : {uint64_t{0}, uint64_t{5000}}) {
    SCOPED_TRACE(used);
    load({4ull << 30, (4ull << 30) - 1, 1000}, {"big", "fits", "small"});
    std::string out;
    EXPECT_EQ(pick(6ull << 30, used, &out), 1);
    EXPECT_EQ(out, "big is larger than your diskette size - skipping\n");
    EXPECT_EQ(table_.files_left, 2u);
  }
}

// A read-only volume is said to be so: nothing is chosen, nothing dropped,
// also when it is blank.
TEST_F(BestFit, ReadOnlyVolumeTakesNothing) {
  load({600, 2000});
  fake_->space.read_only = true;
  std::string out;
  EXPECT_EQ(pick(1000, 0, &out), -1);
  EXPECT_EQ(out, "The diskette in drive A: cannot be written (read-only).\n");
  EXPECT_EQ(table_.files_left, 2u);
}

TEST_F(BestFit, EqualSizesGoToTheHigherIndex) {
  load({500, 500, 100});
  EXPECT_EQ(pick(1000, 5000), 1);
  table_.retire(1, base::RETIRE_UNCOUNTED);
  EXPECT_EQ(pick(500, 5000), 0);
}

TEST_F(BestFit, BlankDisketteDropsTooLargeFilesInTableOrder) {
  load({2000, 700, 3000, 400});
  std::string out;
  EXPECT_EQ(pick(1000, 1024, &out), 1);  // 1024 bytes in use is still blank
  EXPECT_EQ(out,
            "f0 is larger than your diskette size - skipping\n"
            "f2 is larger than your diskette size - skipping\n");
  EXPECT_EQ(table_.files_left, 2u);
  EXPECT_FALSE(table_.pending(0));
  EXPECT_FALSE(table_.pending(2));
  // Dropped entries are never looked at again.
  EXPECT_EQ(pick(1000, 0, &out), 1);
  EXPECT_EQ(out, "");
}

TEST_F(BestFit, NotBlankAt1025BytesInUse) {
  load({2000, 700});
  std::string out;
  EXPECT_EQ(pick(1000, 1025, &out), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(table_.files_left, 2u);
}

// Larger than the whole volume, it never fits one of its kind: passed over
// also when the volume is not blank.
TEST_F(BestFit, LargerThanTheWholeVolumeIsDroppedBlankOrNot) {
  load({3000, 700, 2400});
  std::string out;
  EXPECT_EQ(pick(1000, 1500, &out), 1);  // 2500 in all
  EXPECT_EQ(out, "f0 is larger than your diskette size - skipping\n");
  EXPECT_EQ(table_.files_left, 2u);
  EXPECT_EQ(pick(1000, 1500, &out), 1);
  EXPECT_EQ(out, "");
}

TEST_F(BestFit, DroppingEverythingStillAsksForADiskette) {
  load({2000, 3000});
  EXPECT_EQ(pick(1000, 0), -1);
  EXPECT_EQ(table_.files_left, 0u);
}

TEST_F(BestFit, FailedProbeDropsNothingAndFitsNothing) {
  load({1, 2000});
  fake_->in_drive = false;  // gone: an empty drive
  std::string out;
  EXPECT_EQ(pick(0, 0, &out), -1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(table_.files_left, 2u);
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
    free -= table_.size(i);
    table_.retire(i, base::RETIRE_UNCOUNTED);
  }
  EXPECT_EQ(order, (std::vector<int32_t>{4, 1, 2, 3, 0}));
}

TEST_F(BestFit, ProbeFlagFollowsTheLatestCall) {
  fake_->set_space(1000, 0, unit_);
  EXPECT_EQ(probe(), 1000);
  EXPECT_TRUE(last_.blank_flag);
  fake_->set_space(1000, 5000, unit_);
  EXPECT_EQ(probe(), 1000);
  EXPECT_FALSE(last_.blank_flag);
  fake_->set_space(1000, 0, unit_);
  probe();
  EXPECT_TRUE(last_.blank_flag);
  // A large volume: free is capped below 2 GiB, blank still judged on use.
  fake_->set_space(5ull << 30, 0, unit_);
  EXPECT_EQ(probe(), INT32_MAX);
  EXPECT_TRUE(last_.blank_flag);
}

TEST_F(BestFit, FreeSpaceIsUncappedOnlyWithFilesPastTwoGibibytes) {
  unit_ = 4096;
  fake_->set_space(5ull << 30, 0, unit_);
  limits_.max_file_size = INT32_MAX;  // no admitted file can tell
  EXPECT_EQ(probe(), INT32_MAX);
  limits_.max_file_size = uint64_t{INT32_MAX} + 1;
  EXPECT_EQ(probe(), 5ll << 30);
  fake_->set_space(3ull << 40, 0, unit_);  // past 32 bits of 512-byte units too
  EXPECT_EQ(probe(), 3ll << 40);

  // Sizes and room in 64 bits: the 4 GiB file fits 5 GiB with 1 GiB left,
  // a larger one is dropped on the blank volume.
  limits_.max_file_size = 8ull << 30;
  load({3ull << 30, (4ull << 30) + 1, (5ull << 30) + 1});
  std::string out;
  EXPECT_EQ(pick(5ull << 30, 0, &out), 1);
  EXPECT_EQ(out, "f2 is larger than your diskette size - skipping\n");
  fake_->set_space(5ull << 30, 0, unit_);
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

using choice_fn = std::optional<uint32_t> (*)(base::file_table&, base::account&,
                                             base::byte_count, bool, fit_index&);

replay run_choices(uint32_t seed, const std::vector<uint64_t>& sizes, uint64_t capacity,
                   choice_fn choose) {
  base::file_table file_table;
  for (size_t i = 0; i < sizes.size(); i++)
    EXPECT_TRUE(file_table.add(("f" + std::to_string(i)).c_str(), sizes[i]));
  file_table.files_left = file_table.count();
  fit_index index;
  base::account account;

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
    std::optional<uint32_t> pick = choose(file_table, account, free, blank, index);
    r.results.push_back(pick ? static_cast<int32_t>(*pick) : -1);
    r.files_left.push_back(file_table.files_left);
    if (pick) {
      // The copy takes whole 512-byte units.
      used += (file_table.size(*pick) + 511) / 512 * 512;
      if (used > cap) used = cap;
      file_table.retire(*pick);
    } else if (!failed) {
      cap = new_volume(&used);
    }
    if (chance(3)) {
      uint32_t i = static_cast<uint32_t>(rng() % sizes.size());
      if (file_table.pending(i)) file_table.retire(i);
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
    auto scan_way = [](base::file_table& table, base::account& account, base::byte_count free,
                       bool blank, fit_index&) { return best_fit_scan(table, account, free, blank); };
    replay scan = run_choices(seed, sizes, sh.capacity, scan_way);
    auto index_way = [](base::file_table& table, base::account& account, base::byte_count free,
                        bool blank, fit_index& x) {
      return best_fit_indexed(table, account, free, blank, x);
    };
    replay fast = run_choices(seed, sizes, sh.capacity, index_way);
    size_t n = std::min(scan.results.size(), fast.results.size());
    for (size_t k = 0; k < n; k++) {
      ASSERT_EQ(fast.results[k], scan.results[k]) << "choice " << k;
      ASSERT_EQ(fast.files_left[k], scan.files_left[k]) << "choice " << k;
    }
    ASSERT_EQ(fast.results.size(), scan.results.size());
    EXPECT_EQ(fast.printed, scan.printed);
    EXPECT_NE(scan.results.size(), 0u);
  }
}

}  // namespace
}  // namespace pako::place
