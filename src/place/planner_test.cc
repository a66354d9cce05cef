#include "place/planner.h"

#include <gtest/gtest.h>

#include <time.h>

#include <random>
#include <string>
#include <vector>

#include "place/probe.h"
#include "platform/clock.h"
#include "platform/sys.h"
#include "volume/file_cost.h"

namespace pako::place {
namespace {

// The files, the plan and the generator of the test at hand (the run keeps
// one of each).
base::file_table file_table;
base::account account;
plan_record plan;
generator rng;

// A file table of the given sizes (names "f0", "f1", ...), a fresh plan and
// a one-second budget.
struct table_fixture : testing::Test {
  int32_t seconds = 1;

  void load(const std::vector<uint32_t>& sizes) {
    file_table.clear();
    for (size_t i = 0; i < sizes.size(); i++)
      ASSERT_TRUE(file_table.add(("f" + std::to_string(i)).c_str(), sizes[i]));
    file_table.files_left = file_table.count();
    plan = plan_record{};
    seconds = 1;
    plan.blank.unit_bytes = 0;  // sizes count as they are
    plan.blank.file_metadata = false;
  }

  std::string plan_output(int32_t capacity) {
    plan.blank_capacity = capacity;
    testing::internal::CaptureStdout();
    plan_arrangement(plan, file_table, account, seconds, rng);
    return testing::internal::GetCapturedStdout();
  }

  // The walk as entries, -1 where a new diskette begins, -2 at the end.
  std::vector<int32_t> walk() {
    std::vector<int32_t> out;
    for (uint32_t i = 0; i < 2 * file_table.count() + 2; i++) {
      selection next = next_planned_file(plan, file_table);
      out.push_back(next.kind == selection::COPY_FILE      ? static_cast<int32_t>(next.index)
                    : next.kind == selection::NEW_DISKETTE ? -1
                                                           : -2);
      if (out.back() == -2) break;
    }
    return out;
  }

  std::vector<int32_t> plan_order() { return plan.plan_order; }
  std::vector<int32_t> plan_disk() { return plan.plan_disk; }
  // The sizes as units of one byte: what default_pack takes on such a volume.
  std::vector<uint64_t> byte_units() {
    std::vector<uint64_t> units;
    for (uint32_t i = 0; i < file_table.count(); i++) units.push_back(file_table.size(i));
    return units;
  }
};

std::vector<uint32_t> random_sizes(uint32_t count, uint32_t low, uint32_t high,
                                   uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<uint32_t> size(low, high);
  std::vector<uint32_t> sizes(count);
  for (auto& s : sizes) s = size(gen);
  return sizes;
}

// The default mode file by file, as its selector does it on blank diskettes
// of `capacity`: each choice a full pass, room <= best room wins.
int32_t best_fit_by_hand(int32_t capacity, std::vector<int32_t>& order,
                         std::vector<int32_t>& disk) {
  uint32_t n = file_table.count();
  std::vector<bool> done(n);
  for (uint32_t i = 0; i < n; i++) done[i] = !file_table.pending(i);
  order.clear();
  disk.assign(n, 0);
  int32_t disks = 1;
  uint32_t free = static_cast<uint32_t>(capacity);
  for (;;) {
    uint32_t best_room = UINT32_MAX;
    int32_t pick = -1;
    for (uint32_t i = 0; i < n; i++) {
      if (done[i]) continue;
      int32_t room = static_cast<int32_t>(free - file_table.size(i));
      if (room >= 0 && static_cast<uint32_t>(room) <= best_room) {
        best_room = static_cast<uint32_t>(room);
        pick = static_cast<int32_t>(i);
      }
    }
    if (pick >= 0) {
      done[pick] = true;
      order.push_back(pick);
      disk[pick] = disks;
      free -= file_table.size(pick);
      continue;
    }
    bool left = false;
    for (uint32_t i = 0; i < n; i++) left = left || !done[i];
    if (!left) return disks;
    disks++;
    free = static_cast<uint32_t>(capacity);
  }
}

TEST(Generator, DrawsAndFourEntryOrderFromSeedOne) {
  generator g;
  g.seed(1);
  EXPECT_EQ(g.next(), 16838);
  EXPECT_EQ(g.next(), 5758);
  EXPECT_EQ(g.next(), 10113);
  EXPECT_EQ(g.next(), 17515);
}

TEST_F(table_fixture, DefaultPackMatchesTheSelectorByHand) {
  struct set {
    uint32_t count, low, high;
    int32_t capacity;
  };
  // Narrow ranges give many equal sizes, so ties are exercised.
  for (set s : {set{0, 1, 1, 1000}, set{1, 1000, 1000, 1000}, set{50, 1, 5, 7},
                set{300, 100, 400, 1000}, set{2000, 10000, 1400000, 1457664},
                set{500, 1, 3500000, 3500000}}) {
    load(random_sizes(s.count, s.low, s.high, s.count + s.high));
    for (uint32_t i = 3; i < s.count; i += 11) file_table.retire(i, base::RETIRE_UNCOUNTED);
    std::vector<int32_t> order, disk;
    int32_t disks = best_fit_by_hand(s.capacity, order, disk);
    for (uint32_t i = 0; i < s.count; i++)
      if (!file_table.pending(i)) order.push_back(static_cast<int32_t>(i));
    ASSERT_EQ(default_pack(file_table, byte_units(), static_cast<uint64_t>(s.capacity),
                           &plan.plan_order, &plan.plan_disk),
              disks)
        << s.count << " files";
    EXPECT_EQ(plan_order(), order);
    EXPECT_EQ(plan_disk(), disk);
  }
}

TEST_F(table_fixture, WalkerFollowsThePlanDisketteByDiskette) {
  load({600, 500, 400, 500});
  plan.plan_order = {2, 1, 0, 3};
  plan.plan_disk = {2, 1, 1, 3};
  EXPECT_EQ(walk(), (std::vector<int32_t>{2, 1, -1, 0, -1, 3, -2}));
}

TEST_F(table_fixture, WalkerPassesOverEmptiedEntriesWithoutAChange) {
  load({600, 500, 400, 500});
  plan.plan_order = {2, 1, 0, 3};
  plan.plan_disk = {2, 1, 1, 3};
  EXPECT_EQ(next_planned_file(plan, file_table).index, 2u);
  file_table.retire(0, base::RETIRE_UNCOUNTED);  // the whole of diskette 2
  file_table.retire(1, base::RETIRE_UNCOUNTED);
  EXPECT_EQ(walk(), (std::vector<int32_t>{-1, 3, -2}));
}

TEST_F(table_fixture, WalkerWithoutAPlanEnds) {
  load({600, 500});
  EXPECT_EQ(walk(), (std::vector<int32_t>{-2}));
}

// Runs that stop at once are deterministic: the whole output is checked.
TEST_F(table_fixture, EarlyStopRunsPrintExactly) {
  struct example {
    std::vector<uint32_t> sizes;
    int32_t capacity;
    const char* output;
  };
  const example examples[] = {
      {{500, 500, 500, 500}, 1000,  // exact multiple
       "Theoretic minimum number of diskettes is 2\n"
       "Trying for 1 seconds to find the best arrangement..\n"
       "Best so far is 2 disks\n"},
      {{500, 500, 501}, 1000,  // rounded up
       "Theoretic minimum number of diskettes is 2\n"
       "Trying for 1 seconds to find the best arrangement..\n"
       "Best so far is 2 disks\n"},
      {{1000, 1001, 300}, 1000,  // exactly the capacity stays
       "File f1 is 1001 bytes long; thus cannot fit.\n"
       "Theoretic minimum number of diskettes is 2\n"
       "Trying for 1 seconds to find the best arrangement..\n"
       "Best so far is 2 disks\n"},
      {{300, 200}, 1000,  // one diskette is always the end
       "Theoretic minimum number of diskettes is 1\n"
       "Trying for 1 seconds to find the best arrangement..\n"
       "Best so far is 1 disks\n"},
      {{2000, 1500}, 1000,
       "File f0 is 2000 bytes long; thus cannot fit.\n"
       "File f1 is 1500 bytes long; thus cannot fit.\n"
       "Theoretic minimum number of diskettes is 0\n"
       "Trying for 1 seconds to find the best arrangement..\n"
       "Best so far is 1 disks\n"},
      {{}, 1000,
       "Theoretic minimum number of diskettes is 0\n"
       "Trying for 1 seconds to find the best arrangement..\n"
       "Best so far is 1 disks\n"},
  };
  for (const example& x : examples) {
    load(x.sizes);
    EXPECT_EQ(plan_output(x.capacity), x.output);
    EXPECT_EQ(file_table.files_left, x.sizes.size()) << "drops are not counted down";
  }
}

TEST_F(table_fixture, DroppedEntriesAreUnplannedAndAllDroppedWalksToTheEnd) {
  load({1000, 1001, 300});
  plan_output(1000);
  EXPECT_STREQ(file_table.name(1), "");
  EXPECT_EQ(plan.plan_disk[1], 0);
  EXPECT_EQ(walk(), (std::vector<int32_t>{0, -1, 2, -2}));

  load({2000, 1500});
  plan_output(1000);
  EXPECT_EQ(walk(), (std::vector<int32_t>{-2}));
}

TEST_F(table_fixture, WorkedExampleIsSolvedByTheDefaultPacking) {
  load({600, 500, 400, 500});
  EXPECT_EQ(plan_output(1000),
            "Theoretic minimum number of diskettes is 2\n"
            "Trying for 1 seconds to find the best arrangement..\n"
            "Best so far is 2 disks\n");
  EXPECT_EQ(walk(), (std::vector<int32_t>{0, 2, -1, 3, 1, -2}));
}

TEST_F(table_fixture, BudgetBelowOneSecondBecomesFifteen) {
  for (int32_t seconds : {0, -3}) {
    load({300, 200});
    this->seconds = seconds;
    std::string out = plan_output(1000);
    EXPECT_NE(out.find("Trying for 15 seconds to find the best arrangement..\n"),
              std::string::npos);
  }
}

TEST_F(table_fixture, MinimumStaysRightAboveTwoGiB) {
  // 1000 x 3,000,000 bytes: the sum needs more than 31 bits.
  load(std::vector<uint32_t>(1000, 3000000));
  EXPECT_EQ(plan_output(3000000),
            "Theoretic minimum number of diskettes is 1000\n"
            "Trying for 1 seconds to find the best arrangement..\n"
            "Best so far is 1000 disks\n");
}

// Best fit needs 3 here (600+350, 550+200+200, 100); two orders in ten
// pack into 2, so the random trials find it and replace the first plan.
TEST_F(table_fixture, RandomTrialReplacesTheDefaultPackingWhenBetter) {
  load({550, 200, 350, 200, 600, 100});
  EXPECT_EQ(plan_output(1000),
            "Theoretic minimum number of diskettes is 2\n"
            "Trying for 1 seconds to find the best arrangement..\n"
            "Best so far is 3 disks\n"
            "Best so far is 2 disks\n");
  std::vector<int32_t> w = walk();
  EXPECT_EQ(std::count(w.begin(), w.end(), -1), 1);
  EXPECT_EQ(w.size(), 8u);
}

// Every arrangement of three 600s needs 3: no trial may replace the first.
TEST_F(table_fixture, TiesKeepTheFirstPlan) {
  load({600, 600, 600});
  EXPECT_EQ(plan_output(1000),
            "Theoretic minimum number of diskettes is 2\n"
            "Trying for 1 seconds to find the best arrangement..\n"
            "Best so far is 3 disks\n");
  EXPECT_EQ(plan_order(), (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(walk(), (std::vector<int32_t>{2, -1, 1, -1, 0, -2}));
}

// Sizes count in whole allocation units: three 1-byte files and one of 513
// take 5 of the 4 units of a 2 KB volume, though their bytes would fit one.
TEST_F(table_fixture, PlansInAllocationUnits) {
  load({1, 1, 1, 513, 2049});
  plan.blank.unit_bytes = 512;
  EXPECT_EQ(plan_output(2048),
            "File f4 is 2049 bytes long; thus cannot fit.\n"
            "Theoretic minimum number of diskettes is 2\n"
            "Trying for 1 seconds to find the best arrangement..\n"
            "Best so far is 2 disks\n");
  EXPECT_EQ(walk(), (std::vector<int32_t>{3, 2, 1, -1, 0, -2}));
}

// What a file takes: whole units on a folder volume; on a mounted one (1 KB
// blocks here, 4-byte quanta) also its block map and its directory entry.
TEST(VolumeModel, FileUnits) {
  using volume::file_units;
  using volume::volume_model;
  probe_result probe;
  probe.unit_bytes = 512;
  volume_model folder = volume::model_of(probe.shape(), 1474560, 0);
  EXPECT_EQ(folder.capacity, 2880u);
  for (auto [size, units] : {std::pair<uint64_t, uint64_t>{1, 1}, {512, 1}, {513, 2}, {3500000, 6836}})
    EXPECT_EQ(file_units(folder, size, "dir/name"), units) << size;

  probe.unit_bytes = 1024;
  probe.file_metadata = true;
  // Three 96-byte entries fit the directory's block: two blocks kept back.
  volume_model mounted = volume::model_of(probe.shape(), 1474560, 3 * 96);
  EXPECT_EQ(mounted.quantum, 4u);
  EXPECT_EQ(mounted.capacity, (1474560u - 2048) / 4);
  struct example {
    uint64_t size;
    uint64_t bytes;  // blocks with their map, and the entry of "a"
  };
  // The entry of "a": an exFAT entry set of three 32-byte entries.
  for (example x : {example{1, 1024 + 96}, {12288, 12 * 1024 + 96},        // direct blocks
                    {12289, 14 * 1024 + 96},                              // one indirect
                    {268 * 1024, 269 * 1024 + 96},                        // indirect full
                    {269 * 1024, 272 * 1024 + 96}}) {                     // double indirect
    EXPECT_EQ(file_units(mounted, x.size, "C:\\in\\a"), x.bytes / 4) << x.size;
  }
  // A long name takes FAT long-name entries of 13 characters each, or
  // exFAT name entries of 15, whichever are more.
  for (auto [len, entries] : {std::pair<size_t, uint64_t>{27, 4}, {39, 5}, {45, 5}, {46, 6}})
    EXPECT_EQ(file_units(mounted, 1, std::string(len, 'n').c_str()), (1024 + entries * 32) / 4)
        << len;

  // NTFS: a file record of 1 KiB and three index entries (82 bytes and the
  // name in UTF-16, in 8-byte steps) besides the clusters, and 64 KiB kept
  // back for the table's growth; the same where FUSE hides the kind.
  for (auto family : {volume::fs_family::NTFS, volume::fs_family::FUSE_UNKNOWN}) {
    probe.family = family;
    probe.unit_bytes = 4096;
    volume_model ntfs = volume::model_of(probe.shape(), 8 << 20, 0);
    EXPECT_EQ(ntfs.capacity, ((8u << 20) - 2 * 4096 - 65536) / 4);
    EXPECT_EQ(file_units(ntfs, 3000, std::string(31, 'n').c_str()),
              (4096 + 160 + 1024 + 3 * 144) / 4);
  }
}

// A blank volume that can name fewer files than the plan has: no planned
// volume holds more files than it has names, though space would allow it.
// Names are free inodes, or the entries of a FAT floppy's root directory (224; a short name takes
// two with its long-name entry, and the temporary's may take 21).
TEST_F(table_fixture, PlanHoldsInNames) {
  struct example {
    uint64_t inodes, root_entries;
    uint32_t files;
    std::vector<int> per_disk;
  };
  for (const example& x : {example{10, UINT64_MAX, 30, {0, 10, 10, 10, 0}},
                           example{UINT64_MAX, 224, 250, {0, 101, 101, 48, 0}}}) {
    SCOPED_TRACE(x.files);
    load(std::vector<uint32_t>(x.files, 100));
    plan.blank.unit_bytes = 1024;
    plan.blank.file_metadata = true;
    plan.blank.names = x.inodes;
    plan.blank.root_entries = x.root_entries;
    std::string out = plan_output(1 << 20);
    EXPECT_NE(out.find("Best so far is 3 disks\n"), std::string::npos) << out;
    std::vector<int> per_disk(5, 0);
    for (uint32_t i = 0; i < x.files; i++) per_disk[plan.plan_disk[i]]++;
    EXPECT_EQ(per_disk, x.per_disk);
  }
}

// The plan names each of the first `count` entries exactly once; a pending
// entry's diskette is the last one's or the next, none over capacity; a
// retired entry has none. *last: the last diskette planned.
void expect_sound_plan(uint32_t count, int64_t capacity, int32_t* last) {
  std::vector<int32_t> seen(count, 0);
  std::vector<int64_t> load_of(count + 2, 0);
  *last = 1;
  for (uint32_t p = 0; p < count; p++) {
    int32_t e = plan.plan_order[p];
    ASSERT_GE(e, 0);
    ASSERT_LT(e, static_cast<int32_t>(count));
    seen[e]++;
    if (!file_table.pending(e)) {
      ASSERT_EQ(plan.plan_disk[e], 0);
      continue;
    }
    int32_t d = plan.plan_disk[e];
    ASSERT_TRUE(d == *last || d == *last + 1) << d << " after " << *last;
    *last = d;
    load_of[d] += file_table.size(e);
    ASSERT_LE(load_of[d], capacity);
  }
  EXPECT_EQ(seen, std::vector<int32_t>(count, 1));
}

// A full timed search: what it prints and the plan it leaves.
TEST_F(table_fixture, SearchedPlanIsSoundAndNoWorseThanDefault) {
  for (uint32_t count : {12u, 300u, 10000u}) {
    const int32_t capacity = 1457664;
    std::vector<uint32_t> sizes = random_sizes(count, 10000, 1400000, 99 + count);
    sizes[0] = 1457665;  // dropped
    load(sizes);
    std::vector<int32_t> order, disk;
    file_table.retire(0, base::RETIRE_UNCOUNTED);
    int32_t default_disks = best_fit_by_hand(capacity, order, disk);
    load(sizes);

    std::string out = plan_output(capacity);
    std::vector<int32_t> counts;
    for (size_t at = out.find("Best so far is "); at != std::string::npos;
         at = out.find("Best so far is ", at + 1))
      counts.push_back(std::stoi(out.substr(at + 15)));
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front(), default_disks);
    for (size_t k = 1; k < counts.size(); k++) EXPECT_LT(counts[k], counts[k - 1]);

    // As many diskettes as last printed.
    int32_t last = 0;
    expect_sound_plan(count, capacity, &last);
    EXPECT_EQ(last, counts.back());
    EXPECT_LE(last, default_disks);
  }
}

TEST_F(table_fixture, HundredThousandFilesPlanSoundlyAndNoWorseThanDefault) {
  // Sizes a third to a sixth of the volume: the default packing is not
  // optimal, so the search works until its one-second budget ends.
  const uint32_t count = 100000;
  const int32_t capacity = 1474560;
  load(random_sizes(count, 250000, 500000, 7));
  std::vector<int32_t> order, disk;
  int32_t default_disks = default_pack(file_table, byte_units(), capacity, &order, &disk);
  std::string out = plan_output(capacity);
  ASSERT_NE(out.find("Best so far is " + std::to_string(default_disks) + " disks\n"),
            std::string::npos);

  int32_t last = 0;
  expect_sound_plan(count, capacity, &last);
  EXPECT_LE(last, default_disks);
}

// A clock that moves on by a millisecond at each read: the search reads it
// once per fixed count of its steps, so time in it is a count of its work,
// the same on every machine and under any load.
int64_t virtual_ns = 0;
int virtual_clock(clockid_t, timespec* ts) {
  virtual_ns += 1000000;
  ts->tv_sec = virtual_ns / 1000000000;
  ts->tv_nsec = virtual_ns % 1000000000;
  return 0;
}
struct virtual_time {
  virtual_time() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    virtual_ns = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    platform::sys.clock_gettime = virtual_clock;
  }
  ~virtual_time() { platform::sys.clock_gettime = platform::sys_real().clock_gettime; }
};

// Two sets of Delorme, Iori and Martello (BPPLIB, 402_10000), 402 or 403
// items, capacity 7552, whose weights fill exactly 132 volumes: one of them
// packs into 132, every volume full (AI); the other needs 133 though its
// bounds say 132 (ANI), so that nothing ends its search early.
const std::vector<uint32_t> FULL_132 = {
    6790, 6772, 6770, 6754, 6740, 6718, 6714, 6695, 6693, 6692, 6666, 6658, 6653, 6650, 6645, 6625,
    6604, 6602, 6601, 6594, 6592, 6588, 6572, 6567, 6541, 6539, 6526, 6518, 6510, 6507, 6500, 6467,
    6465, 6444, 6443, 6434, 6419, 6411, 6396, 6386, 6379, 6355, 6354, 6345, 6342, 6340, 6334, 6321,
    6301, 6268, 6237, 6230, 6213, 6198, 6189, 6180, 6173, 6161, 6152, 6146, 6137, 6116, 6107, 6060,
    6056, 6046, 6030, 6015, 6004, 5995, 5974, 5951, 5940, 5932, 5927, 5879, 5858, 5850, 5799, 5789,
    5778, 5772, 5732, 5690, 5675, 5660, 5586, 5577, 5572, 5555, 5554, 5492, 5422, 5420, 5411, 5299,
    5262, 5251, 5196, 5163, 5148, 5062, 5059, 5036, 4972, 4970, 4963, 4847, 4828, 4798, 4686, 4621,
    4550, 4524, 4486, 4437, 4364, 4318, 4310, 4262, 4217, 4214, 4193, 4164, 3932, 3786, 3780, 3779,
    3778, 3777, 3736, 3312, 3237, 3148, 3147, 3146, 3145, 3142, 3020, 2966, 2828, 2808, 2782, 2781,
    2742, 2702, 2660, 2654, 2597, 2524, 2502, 2458, 2443, 2390, 2298, 2276, 2255, 2159, 2156, 2100,
    2079, 2078, 2004, 1991, 1964, 1919, 1910, 1879, 1812, 1785, 1778, 1746, 1724, 1665, 1652, 1647,
    1642, 1598, 1580, 1565, 1555, 1554, 1524, 1484, 1482, 1461, 1432, 1414, 1399, 1395, 1356, 1348,
    1335, 1318, 1314, 1299, 1292, 1281, 1258, 1244, 1205, 1204, 1181, 1176, 1174, 1161, 1160, 1151,
    1148, 1137, 1130, 1117, 1102, 1097, 1081, 1076, 1067, 1048, 1043, 1043, 1020, 1018, 1012, 1010,
    1007, 1002, 999, 999, 979, 974, 945, 934, 928, 924, 905, 885, 884, 871, 870, 862,
    858, 843, 821, 820, 804, 802, 800, 796, 794, 793, 773, 757, 754, 751, 746, 742,
    724, 717, 715, 702, 698, 684, 666, 654, 652, 638, 628, 628, 628, 624, 624, 608,
    600, 560, 556, 554, 548, 540, 528, 518, 504, 500, 488, 480, 476, 456, 450, 448,
    430, 424, 416, 416, 414, 412, 412, 400, 398, 392, 382, 380, 374, 356, 352, 336,
    336, 332, 328, 328, 324, 320, 312, 312, 308, 296, 296, 292, 292, 280, 278, 268,
    266, 264, 264, 260, 258, 256, 256, 252, 248, 248, 240, 234, 232, 232, 230, 228,
    226, 226, 224, 224, 224, 222, 220, 218, 208, 208, 208, 208, 200, 200, 200, 200,
    198, 196, 194, 192, 188, 184, 184, 180, 174, 172, 172, 168, 168, 168, 164, 160,
    160, 160, 158, 156, 156, 154, 152, 150, 150, 148, 148, 148, 144, 142, 142, 136,
    136, 136, 136, 132, 128, 128, 128, 128, 124, 124, 122, 112, 110, 104, 104, 74,
    72, 48, 44,
};
const std::vector<uint32_t> NOT_FULL_132 = {
    6790, 6772, 6770, 6754, 6740, 6718, 6714, 6695, 6693, 6692, 6666, 6658, 6653, 6650, 6645, 6625,
    6604, 6602, 6601, 6594, 6592, 6588, 6572, 6567, 6541, 6539, 6526, 6518, 6510, 6507, 6500, 6467,
    6465, 6444, 6443, 6434, 6419, 6411, 6396, 6386, 6379, 6355, 6354, 6345, 6342, 6340, 6334, 6321,
    6301, 6268, 6237, 6230, 6213, 6198, 6189, 6180, 6173, 6161, 6152, 6146, 6137, 6116, 6107, 6060,
    6056, 6046, 6030, 6015, 6004, 5995, 5974, 5951, 5940, 5932, 5927, 5879, 5858, 5850, 5799, 5789,
    5778, 5772, 5732, 5690, 5675, 5660, 5586, 5577, 5572, 5555, 5554, 5492, 5422, 5420, 5411, 5299,
    5262, 5251, 5196, 5163, 5148, 5062, 5059, 5036, 4972, 4970, 4963, 4847, 4828, 4798, 4686, 4621,
    4550, 4524, 4486, 4437, 4364, 4318, 4310, 4262, 4217, 4214, 4193, 4164, 3932, 3786, 3780, 3779,
    3778, 3777, 3736, 3312, 3237, 3148, 3147, 3146, 3145, 3142, 3020, 2966, 2828, 2808, 2782, 2781,
    2742, 2702, 2660, 2654, 2597, 2592, 2524, 2502, 2458, 2443, 2390, 2298, 2276, 2255, 2159, 2156,
    2100, 2079, 2078, 2004, 1991, 1964, 1919, 1910, 1879, 1812, 1785, 1778, 1746, 1724, 1665, 1652,
    1647, 1642, 1598, 1580, 1565, 1555, 1554, 1524, 1484, 1482, 1461, 1414, 1399, 1395, 1356, 1348,
    1335, 1318, 1314, 1299, 1292, 1281, 1258, 1244, 1205, 1204, 1181, 1176, 1174, 1161, 1151, 1148,
    1137, 1130, 1117, 1102, 1097, 1081, 1076, 1067, 1048, 1043, 1043, 1020, 1018, 1012, 1010, 1007,
    1002, 999, 999, 979, 974, 945, 934, 928, 924, 905, 885, 884, 871, 870, 862, 858,
    843, 821, 820, 804, 802, 800, 796, 794, 793, 773, 757, 754, 751, 746, 742, 724,
    717, 715, 702, 698, 684, 666, 654, 652, 638, 628, 628, 628, 624, 624, 608, 600,
    560, 556, 554, 548, 540, 528, 518, 504, 500, 488, 480, 476, 456, 450, 448, 430,
    424, 416, 416, 414, 412, 412, 400, 398, 392, 382, 380, 374, 356, 352, 336, 336,
    332, 328, 328, 324, 320, 312, 312, 308, 296, 296, 292, 292, 280, 278, 268, 266,
    264, 264, 260, 258, 256, 256, 252, 248, 248, 240, 234, 232, 232, 230, 228, 226,
    226, 224, 224, 224, 222, 220, 218, 208, 208, 208, 208, 200, 200, 200, 200, 198,
    196, 194, 192, 188, 184, 184, 180, 174, 172, 172, 168, 168, 168, 164, 160, 160,
    160, 158, 156, 156, 154, 152, 150, 150, 148, 148, 148, 144, 142, 142, 136, 136,
    136, 136, 132, 128, 128, 128, 128, 124, 124, 122, 112, 110, 104, 104, 74, 72,
    48, 44,
};

// The plan of a set, its "Best so far" counts, and the budget it used, on
// the clock of its own work.
struct timed_plan {
  std::vector<int32_t> counts;
  uint32_t used_ms = 0;
};
timed_plan plan_timed(table_fixture& f, const std::vector<uint32_t>& sizes, int32_t capacity,
                      int32_t seconds) {
  f.load(sizes);
  f.seconds = seconds;
  timed_plan t;
  virtual_time clock;
  const uint32_t start = platform::clock_ms();
  std::string out = f.plan_output(capacity);
  t.used_ms = platform::clock_ms() - start;
  for (size_t at = out.find("Best so far is "); at != std::string::npos;
       at = out.find("Best so far is ", at + 1))
    t.counts.push_back(std::stoi(out.substr(at + 15)));
  return t;
}

// The budget of /H holds on a set whose sizes fill the bound's volumes
// exactly but which no plan of full volumes packs: the search for full
// volumes, which it tries first, has its share of the budget and no more,
// and the whole search ends by the budget's end.
TEST_F(table_fixture, BudgetHoldsWhereFullVolumesCannotBe) {
  timed_plan t = plan_timed(*this, NOT_FULL_132, 7552, 2);
  // Over by no more than the clock reads the last steps take.
  EXPECT_LE(t.used_ms, 2000u + 50);
  ASSERT_FALSE(t.counts.empty());
  EXPECT_EQ(t.counts.back(), 133);
}

// Where every volume must be full, the search for full volumes comes first:
// the plan of 132 is found, and the search stops, in a small part of the
// work the other searches spend before they get there (about 530 of the
// clock's milliseconds here, against more than 30,000 when it comes after
// them).
TEST_F(table_fixture, FullVolumesAreSoughtFirstWhereEveryOneMustBe) {
  timed_plan t = plan_timed(*this, FULL_132, 7552, 600);
  ASSERT_FALSE(t.counts.empty());
  EXPECT_EQ(t.counts.back(), 132);
  EXPECT_LE(t.used_ms, 4000u);
}

}  // namespace
}  // namespace pako::place
