// Whole runs across a series of real volumes, as a user with a stack of
// sticks does: each volume a freshly made image (ext2; exFAT with 4K and
// with 32K clusters and NTFS, both through FUSE), mounted at a mount point
// that stays and taken out with a plain umount when pako asks for the next
// one (support/volumes.h). Afterwards every volume is mounted again and read:
// every file is on exactly one of them, byte for byte. Root only.
//
// Also the lying medium of tools/pako_liar.py: what pako writes onto it
// reads back wrong, and nothing but reading the copy back can tell.
#include <sys/mount.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/volumes.h"

namespace pako::test {
namespace {

class RealSeries : public ::testing::TestWithParam<fs_kind> {
 protected:
  void SetUp() override {
    std::string why = fs_kind_missing(GetParam());
    if (why.empty()) why = r.start();
    if (why.empty()) why = r.mount_fresh(GetParam(), r.drive, "", &first);
    if (!why.empty()) GTEST_SKIP() << fs_kind_name(GetParam()) << " volume unavailable: " << why;
    room = free_bytes(r.drive);
  }

  // Sources by name, in args before "A:"; their contents in *sources.
  void add_source(const std::string& name, size_t size, uint32_t seed,
                  std::vector<std::string>* args) {
    sources[name] = make_bytes(size, seed);
    args->push_back(r.source(name, size, seed));
  }

  volume_rig r;
  std::string first;  // the image mounted in the drive at the start
  uint64_t room = 0;  // free bytes of a fresh volume
  std::map<std::string, std::string> sources;
};

// Seven files of a quarter to two fifths of a volume each, in automatic
// mode and with /P: three or more volumes, each changed by umount and
// mount at the same place.
TEST_P(RealSeries, SetAcrossVolumes) {
  for (bool prompt : {false, true}) {
    SCOPED_TRACE(prompt ? "/P" : "automatic");
    sources.clear();
    std::vector<std::string> args;
    if (prompt) args.push_back("/P");
    for (uint32_t i = 0; i < 7; i++)
      add_source("part-" + std::to_string(i) + ".bin", room * (25 + 2 * i) / 100, 20 + i, &args);
    args.push_back("A:");
    if (prompt) {  // the fresh volume of the first round is used up
      if (is_mounted(r.drive)) r.unmount(r.drive);
      ASSERT_EQ(r.mount_fresh(GetParam(), r.drive, "", &first), "");
    }
    series_result res = run_series(&r, GetParam(), first, r.options(args));
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.write_errors, 0) << res.out;
    EXPECT_GE(res.volumes.size(), 3u) << res.out;
    EXPECT_EQ(misplaced_files(sources, res.volumes), "") << res.out;
  }
}

// The plan of many small files does not hold on NTFS yet, whose MFT
// records the planner does not count: tests/sticks_pending_test.cc.
class RealHardSeries : public RealSeries {};

// /H with a few hundred small files, some many clusters long, all with a
// longer name: the plan holds on the volumes (no write error), every file
// arrives whole, and the run takes as many volumes as its last "Best so
// far" line said.
TEST_P(RealHardSeries, PlanOfManySmallFilesHolds) {
  std::vector<std::string> args = {"/H", "1"};
  const size_t scale = std::max<uint64_t>(1, room / (1300 * 1024));
  for (uint32_t i = 0; i < 300; i++)
    add_source("file-with-a-longer-name-" + std::to_string(i) + ".dat",
               (700 + (i * 7919) % 19000) * scale, i + 1, &args);
  args.push_back("A:");
  series_result res = run_series(&r, GetParam(), first, r.options(args));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(res.out.find("Error writing"), std::string::npos) << res.out;
  EXPECT_EQ(misplaced_files(sources, res.volumes), "") << res.out;
  EXPECT_GE(last_best(res.out), 2) << res.out;
  EXPECT_EQ(static_cast<int>(res.volumes.size()), last_best(res.out)) << res.out;
}

std::string kind_name(const ::testing::TestParamInfo<fs_kind>& info) {
  return fs_kind_name(info.param);
}
INSTANTIATE_TEST_SUITE_P(Kinds, RealSeries,
                         ::testing::Values(fs_kind::ext2, fs_kind::exfat_4k, fs_kind::exfat_32k,
                                           fs_kind::ntfs),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, RealHardSeries,
                         ::testing::Values(fs_kind::ext2, fs_kind::exfat_4k, fs_kind::exfat_32k),
                         kind_name);

// exFAT with 4K clusters, as many 100-byte files as the fresh volume has
// free clusters: their directory entries need clusters too, so the volume
// fills before the count says. pako asks for the next volume and goes on;
// every file arrives once, whole.
TEST(RealSeriesFull, DirectoryRoomRunsOutFirst) {
  volume_rig r;
  std::string first;
  std::string why = fs_kind_missing(fs_kind::exfat_4k);
  if (why.empty()) why = r.start();
  if (why.empty()) why = r.mount_fresh(fs_kind::exfat_4k, r.drive, "", &first);
  if (!why.empty()) GTEST_SKIP() << "exfat volume unavailable: " << why;
  std::map<std::string, std::string> sources;
  std::vector<std::string> args;
  for (uint32_t i = 0; i < free_bytes(r.drive) / 4096; i++) {
    std::string name = "small-file-with-a-long-name-" + std::to_string(i) + ".txt";
    sources[name] = make_bytes(100, 70 + i);
    args.push_back(r.source(name, 100, 70 + i));
  }
  args.push_back("A:");
  series_result res = run_series(&r, fs_kind::exfat_4k, first, r.options(args));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(res.write_errors, 0) << res.out;
  EXPECT_EQ(res.volumes.size(), 2u) << res.out;
  EXPECT_EQ(misplaced_files(sources, res.volumes), "") << res.out;
}

// The lying medium mounts as a drive, pako copies onto it and reports
// success, and the copy reads back as zeros past its first 64 KiB: a fault
// that only reading back can find. Unmounting it ends it cleanly.
TEST(LyingMedium, CopiesReadBackWrong) {
  volume_rig r;
  std::string why = geteuid() == 0 ? r.start() : "not root";
  lying_fs liar;
  if (why.empty()) why = lying_fs_start(&liar, r.drive, 4 << 20);
  if (!why.empty()) GTEST_SKIP() << "no lying medium: " << why;
  std::string big = r.source("big.bin", 200000, 31);
  std::string small = r.source("small.bin", 20000, 32);
  run_result res = run_program(r.options({big, small, "A:"}));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(list_dir(r.drive), (std::vector<std::string>{"big.bin", "small.bin"}));
  EXPECT_EQ(read_file(r.drive + "/small.bin"), read_file(small));
  std::string back = read_file(r.drive + "/big.bin");
  ASSERT_EQ(back.size(), 200000u);
  EXPECT_EQ(back.substr(0, 65536), read_file(big).substr(0, 65536));
  EXPECT_EQ(back.substr(65536), std::string(200000 - 65536, '\0'));
  EXPECT_EQ(lying_fs_stop(&liar), "");
  EXPECT_FALSE(is_mounted(r.drive));
}

}  // namespace
}  // namespace pako::test
