#include "place/probe.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/drives.h"
#include "support/harness.h"

namespace pako::place {
namespace {

class Probe : public testing::Test {
 protected:
  void use(const std::string& dir, const char* size) {
    setenv("PAKO_DRIVE_B", dir.c_str(), 1);
    if (size) setenv("PAKO_DRIVE_B_SIZE", size, 1);
    else unsetenv("PAKO_DRIVE_B_SIZE");
    platform::volumes_reset();
  }
  // Probes drive B, keeping what it found in last_.
  int64_t probe() {
    platform::volume* v = platform::volume_of_drive('B');
    last_ = v ? probe_diskette(*v) : probe_result{};
    return last_.free_bytes;
  }
  void TearDown() override {
    unsetenv("PAKO_DRIVE_B");
    unsetenv("PAKO_DRIVE_B_SIZE");
    platform::volumes_reset();
  }
  test::temp_dir dir_;
  probe_result last_;
};

TEST_F(Probe, FolderVolumeBlankUpToTwoUnits) {
  std::string vol = dir_.at("vol");
  test::make_dir(vol);
  use(vol, "1440K");
  EXPECT_EQ(probe(), 1474560);
  EXPECT_TRUE(last_.blank_flag);

  // Each state stands for a diskette that was changed in: a folder volume is
  // measured afresh after a change, not before every probe.
  auto changed = [] { platform::volume_of_drive('B')->release(); };
  test::write_file(vol + "/a", std::string(1024, 'a'));  // two units
  changed();
  EXPECT_EQ(probe(), 1474560 - 1024);
  EXPECT_TRUE(last_.blank_flag);

  test::write_file(vol + "/a", std::string(1025, 'a'));  // three units
  changed();
  EXPECT_EQ(probe(), 1474560 - 1536);
  EXPECT_FALSE(last_.blank_flag);

  test::remove_tree(vol + "/a");
  test::make_dir(vol + "/sub");  // a directory takes one unit
  test::write_file(vol + "/sub/x", "x");
  changed();
  EXPECT_EQ(probe(), 1474560 - 1024);
  EXPECT_TRUE(last_.blank_flag);
}

TEST_F(Probe, MissingOrUnmappedDriveFails) {
  use(dir_.at("absent"), "1440K");
  EXPECT_EQ(probe(), -1);
  EXPECT_FALSE(last_.blank_flag);  // a failed query never counts as blank
  use(dir_.at("absent"), nullptr);
  EXPECT_EQ(probe(), -1);

  unsetenv("PAKO_DRIVE_B");
  platform::volumes_reset();
  EXPECT_EQ(probe(), -1);
  // Putting the diskette in makes the next probe see it.
  use(dir_.path, "1M");
  EXPECT_EQ(probe(), 1048576);
}

TEST_F(Probe, MountedTmpfs) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a tmpfs";
  std::string mnt = dir_.at("mnt");
  test::make_dir(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1440k") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  use(mnt, nullptr);
  EXPECT_EQ(probe(), 1474560);
  EXPECT_TRUE(last_.blank_flag);
  test::write_file(mnt + "/a", std::string(5000, 'a'));
  int64_t free = probe();
  EXPECT_LT(free, 1474560 - 5000);
  EXPECT_FALSE(last_.blank_flag);
  test::remove_tree(mnt + "/a");
  probe();
  EXPECT_TRUE(last_.blank_flag);
  // As before every change: nothing of the volume is held.
  platform::volume_of_drive('B')->release();
  EXPECT_EQ(umount(mnt.c_str()), 0);
  // The automounter takes the directory away with the diskette.
  test::remove_tree(mnt);
  EXPECT_EQ(probe(), -1);
}

}  // namespace
}  // namespace pako::place
