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
    platform::drive_reset();
    target = target_record{};
    target.target_drive = 'B';  // queried as drive 2
  }
  void TearDown() override {
    unsetenv("PAKO_DRIVE_B");
    unsetenv("PAKO_DRIVE_B_SIZE");
    platform::drive_reset();
  }
  test::temp_dir dir_;
};

TEST_F(Probe, FolderVolumeBlankUpToTwoUnits) {
  std::string vol = dir_.at("vol");
  test::make_dir(vol);
  use(vol, "1440K");
  EXPECT_EQ(probe_diskette(), 1474560);
  EXPECT_EQ(target.blank_flag, 1);

  // Each state stands for a diskette that was changed in: a folder volume is
  // measured afresh after a change, not before every probe.
  auto changed = [] { platform::folder_forget(2); };
  test::write_file(vol + "/a", std::string(1024, 'a'));  // two units
  changed();
  EXPECT_EQ(probe_diskette(), 1474560 - 1024);
  EXPECT_EQ(target.blank_flag, 1);

  test::write_file(vol + "/a", std::string(1025, 'a'));  // three units
  changed();
  EXPECT_EQ(probe_diskette(), 1474560 - 1536);
  EXPECT_EQ(target.blank_flag, 0);

  test::remove_tree(vol + "/a");
  test::make_dir(vol + "/sub");  // a directory takes one unit
  test::write_file(vol + "/sub/x", "x");
  changed();
  EXPECT_EQ(probe_diskette(), 1474560 - 1024);
  EXPECT_EQ(target.blank_flag, 1);
}

TEST_F(Probe, MissingOrUnmappedDriveFails) {
  use(dir_.at("absent"), "1440K");
  target.blank_flag = 1;
  EXPECT_EQ(probe_diskette(), -1);
  EXPECT_EQ(target.blank_flag, 0);  // a failed query never counts as blank
  use(dir_.at("absent"), nullptr);
  EXPECT_EQ(probe_diskette(), -1);

  unsetenv("PAKO_DRIVE_B");
  platform::drive_reset();
  EXPECT_EQ(probe_diskette(), -1);
  // Putting the diskette in makes the next probe see it.
  use(dir_.path, "1M");
  EXPECT_EQ(probe_diskette(), 1048576);
}

TEST_F(Probe, MountedTmpfs) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a tmpfs";
  std::string mnt = dir_.at("mnt");
  test::make_dir(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1440k") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  use(mnt, nullptr);
  EXPECT_EQ(probe_diskette(), 1474560);
  EXPECT_EQ(target.blank_flag, 1);
  test::write_file(mnt + "/a", std::string(5000, 'a'));
  int64_t free = probe_diskette();
  EXPECT_LT(free, 1474560 - 5000);
  EXPECT_EQ(target.blank_flag, 0);
  test::remove_tree(mnt + "/a");
  probe_diskette();
  EXPECT_EQ(target.blank_flag, 1);
  EXPECT_EQ(umount(mnt.c_str()), 0);
  // The automounter takes the directory away with the diskette.
  test::remove_tree(mnt);
  EXPECT_EQ(probe_diskette(), -1);
}

}  // namespace
}  // namespace pako::place
