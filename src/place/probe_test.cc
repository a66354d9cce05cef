#include "place/probe.h"

#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "volume/drive.h"
#include "volume/drives.h"
#include "volume/kinds.h"

namespace pako::place {
namespace {

class Probe : public testing::Test {
 protected:
  // Drive B as a folder volume of `capacity` bytes at dir, or (0) as the
  // file system mounted there.
  void use(const std::string& dir, uint64_t capacity) {
    if (capacity) drives_.map('B', volume::make_folder_volume(dir, capacity));
    else drives_.map('B', volume::make_mount_volume(dir));
  }
  // Probes drive B, keeping what it found in last_.
  bool probe() {
    volume::drive* v = drives_.find('B');
    last_ = v ? probe_diskette(*v, limits_) : probe_result{};
    return last_.in_drive;
  }
  base::byte_count free() const { return last_.free_bytes; }
  test::temp_dir dir_;
  volume::drives drives_;
  base::limits limits_;
  probe_result last_;
};

TEST_F(Probe, FolderVolumeBlankUpToTwoUnits) {
  std::string vol = dir_.at("vol");
  test::make_dir(vol);
  use(vol, 1474560);
  ASSERT_TRUE(probe());
  EXPECT_EQ(free(), 1474560u);
  EXPECT_TRUE(last_.blank_flag);

  // Each state stands for a diskette that was changed in: a folder volume is
  // measured afresh after a change, not before every probe.
  auto changed = [this] { drives_.find('B')->release(); };
  test::write_file(vol + "/a", std::string(1024, 'a'));  // two units
  changed();
  ASSERT_TRUE(probe());
  EXPECT_EQ(free(), 1474560u - 1024);
  EXPECT_TRUE(last_.blank_flag);

  test::write_file(vol + "/a", std::string(1025, 'a'));  // three units
  changed();
  ASSERT_TRUE(probe());
  EXPECT_EQ(free(), 1474560u - 1536);
  EXPECT_FALSE(last_.blank_flag);

  test::remove_tree(vol + "/a");
  test::make_dir(vol + "/sub");  // a directory takes one unit
  test::write_file(vol + "/sub/x", "x");
  changed();
  ASSERT_TRUE(probe());
  EXPECT_EQ(free(), 1474560u - 1024);
  EXPECT_TRUE(last_.blank_flag);
}

TEST_F(Probe, MissingOrUnmappedDriveFails) {
  use(dir_.at("absent"), 1474560);
  EXPECT_FALSE(probe());
  EXPECT_FALSE(last_.blank_flag);  // a failed query never counts as blank
  use(dir_.at("absent"), 0);
  EXPECT_FALSE(probe());

  volume::drives none;
  EXPECT_EQ(none.find('B'), nullptr);
  // Putting the diskette in makes the next probe see it.
  use(dir_.path, 1048576);
  ASSERT_TRUE(probe());
  EXPECT_EQ(free(), 1048576u);
}

TEST_F(Probe, MountedTmpfs) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a tmpfs";
  std::string mnt = dir_.at("mnt");
  test::make_dir(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1440k") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  use(mnt, 0);
  ASSERT_TRUE(probe());
  EXPECT_EQ(free(), 1474560u);
  EXPECT_TRUE(last_.blank_flag);
  test::write_file(mnt + "/a", std::string(5000, 'a'));
  ASSERT_TRUE(probe());
  EXPECT_LT(free(), 1474560u - 5000);
  EXPECT_FALSE(last_.blank_flag);
  test::remove_tree(mnt + "/a");
  probe();
  EXPECT_TRUE(last_.blank_flag);
  // As before every change: nothing of the volume is held.
  drives_.find('B')->release();
  EXPECT_EQ(umount(mnt.c_str()), 0);
  // The automounter takes the directory away with the diskette.
  test::remove_tree(mnt);
  EXPECT_FALSE(probe());
}

}  // namespace
}  // namespace pako::place
