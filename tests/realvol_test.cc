// pako on real mounted volumes (no _SIZE): tmpfs, loop-mounted ext2 and
// ext4 images, and exFAT and NTFS images mounted through FUSE, handled as a
// user handles them: a mount point that stays (like /mnt/floppy), a plain
// umount while pako waits, a bare mount point, a lazy unmount, a desktop
// automounter that makes a directory under /media and mounts the device
// there a moment later. Root only; skipped otherwise (support/volumes.h).
// FAT itself cannot be mounted here (the kernel has no vfat, and fusefat
// reports no free space): its rules are tested at unit level.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"
#include "support/volumes.h"

namespace pako::test {
namespace {

using kind = fs_kind;

class RealVolume : public ::testing::TestWithParam<kind> {
 protected:
  void SetUp() override {
    std::string why = fs_kind_missing(GetParam());
    if (why.empty()) why = r.start();
    if (why.empty()) why = r.mount_fresh(GetParam(), r.drive);
    if (!why.empty()) GTEST_SKIP() << fs_kind_name(GetParam()) << " volume unavailable: " << why;
  }
  volume_rig r;
};

// A volume as its mkfs made it is blank (its own metadata and lost+found do
// not count): /H takes it. Once a file is on it, /H refuses it before
// anything is copied.
TEST_P(RealVolume, FreshlyMadeIsBlank) {
  std::string first = r.source("first.dat", 5000, 1);
  run_result a = run_program(r.options({"/H", "1", first, "A:"}));
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(a.out.find("/H option requires blank diskettes."), std::string::npos) << a.out;
  EXPECT_EQ(read_file(r.drive + "/first.dat"), read_file(first));

  std::string second = r.source("second.dat", 100, 2);
  run_result b = run_program(r.options({"/H", "1", second, "A:"}));
  EXPECT_EQ(b.status, 2) << b.out;
  EXPECT_NE(b.out.find("/H option requires blank diskettes.\n"), std::string::npos) << b.out;
  EXPECT_FALSE(file_exists(r.drive + "/second.dat"));
}

class RealPlan : public RealVolume {};

// /H fills the first volume as far as its plan says, and the plan holds:
// many small files, some past the direct blocks of ext2 (an indirect block
// each), every one with a directory entry, and all of them far more than
// one volume takes. Copying stops at the change prompt, never at a write
// error, and what is on the volume is whole.
TEST_P(RealPlan, PlanOfManySmallFilesHolds) {
  std::vector<std::string> args = {"/P", "/H", "1"};
  std::map<std::string, std::string> sources;
  // About twice what the volume holds, whatever its size.
  const size_t scale = std::max<uint64_t>(1, free_bytes(r.drive) / (1300 * 1024));
  for (uint32_t i = 0; i < 300; i++) {
    std::string name = "file-with-a-longer-name-" + std::to_string(i) + ".dat";
    size_t size = (700 + (i * 7919) % 19000) * scale;
    sources[name] = r.source(name, size, i + 1);
    args.push_back(sources[name]);
  }
  args.push_back("A:");
  running run;
  session_start(&run.s, r.options(args));
  ASSERT_TRUE(session_expect(&run.s, "Insert new diskette in drive A:\n")) << run.s.out;
  EXPECT_EQ(run.s.out.find("Error writing"), std::string::npos) << run.s.out;
  std::vector<std::string> held = list_dir(r.drive);
  size_t files = 0;
  for (const std::string& name : held) {
    if (name == "lost+found") continue;
    ASSERT_EQ(sources.count(name), 1u) << name;
    EXPECT_EQ(read_file(r.drive + "/" + name), read_file(sources[name])) << name;
    files++;
  }
  EXPECT_GT(files, 50u);
  // Most of the volume is used: the model keeps back little.
  EXPECT_LT(free_bytes(r.drive), scale * 128 * 1024) << free_bytes(r.drive);
}

// /W empties the volume but leaves lost+found at its root alone.
TEST_P(RealVolume, WipeKeepsLostAndFound) {
  bool had = file_exists(r.drive + "/lost+found");
  EXPECT_EQ(had, GetParam() == kind::ext2 || GetParam() == kind::ext4);
  make_dir(r.drive + "/old");
  write_file(r.drive + "/old/junk", make_bytes(30000, 3));
  write_file(r.drive + "/junk", make_bytes(20000, 4));
  std::string f = r.source("f.dat", 4000, 5);
  run_result a = run_program(r.options({"/W", f, "A:"}));
  EXPECT_EQ(a.status, 0) << a.out;
  std::vector<std::string> want = {"f.dat"};
  if (had) want.push_back("lost+found");  // sorted: "f" < "l"
  EXPECT_EQ(list_dir(r.drive), want);
}

// Default mode, /M, two files that need a volume each. While pako waits for
// the first volume to go, a plain umount works; the bare mount point that
// is left is an empty drive (for a second nothing is written into it and
// no source goes); a fresh volume mounted there takes the second file.
TEST_P(RealVolume, PlainUmountWhileWaitingThenBareMountPoint) {
  // Each takes more than half the volume.
  uint64_t room = free_bytes(r.drive);
  std::string big = r.source("big.dat", room * 56 / 100, 6);
  std::string other = r.source("other.dat", room * 52 / 100, 7);
  std::string other_bytes = read_file(other);
  running run;
  session& s = run.s;
  session_start(&s, r.options({"/M", big, other, "A:"}));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  EXPECT_EQ(read_file(r.drive + "/big.dat").size(), room * 56 / 100);
  EXPECT_FALSE(file_exists(big)) << "moved";
  ASSERT_EQ(r.unmount(r.drive), "") << "plain umount while pako waits";
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  EXPECT_FALSE(session_expect(&s, "other.dat", 1.0)) << s.out;
  EXPECT_EQ(list_dir(r.drive), std::vector<std::string>{}) << "written onto the bare mount point";
  EXPECT_TRUE(file_exists(other)) << "a source went without a copy";
  ASSERT_EQ(r.mount_fresh(GetParam(), r.drive), "");
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(read_file(r.drive + "/other.dat"), other_bytes);
  EXPECT_FALSE(file_exists(other));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RealVolume,
                         ::testing::Values(kind::tmpfs, kind::ext2, kind::ext4, kind::exfat_4k,
                                           kind::exfat_32k, kind::ntfs),
                         [](const auto& info) { return std::string(fs_kind_name(info.param)); });
INSTANTIATE_TEST_SUITE_P(Kinds, RealPlan,
                         ::testing::Values(kind::tmpfs, kind::ext2, kind::ext4, kind::exfat_4k,
                                           kind::exfat_32k, kind::ntfs),
                         [](const auto& info) { return std::string(fs_kind_name(info.param)); });

class RealDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "real volumes need root (mount); not root here";
    std::string why = r.start();
    if (!why.empty()) GTEST_SKIP() << "no base for volumes: " << why;
  }
  volume_rig r;
};

// Another volume in the place of the one pako filled is a change, whether
// the old one went first (a lazy unmount, then a mount at once) or never
// went at all (a mount over it).
TEST_F(RealDrive, AnotherVolumeInItsPlaceIsAChange) {
  for (bool lazy : {true, false}) {
    SCOPED_TRACE(lazy ? "lazy unmount and remount" : "mounted over");
    ASSERT_EQ(r.mount_fresh(kind::tmpfs, r.drive), "");
    std::string big = r.source("big.dat", 1000000, 8);
    std::string other = r.source("other.dat", 900000, 9);
    running run;
    session& s = run.s;
    session_start(&s, r.options({big, other, "A:"}));
    ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
    if (lazy) {
      ASSERT_EQ(umount2(r.drive.c_str(), MNT_DETACH), 0);
    }
    ASSERT_EQ(r.mount_fresh(kind::tmpfs, r.drive), "");
    EXPECT_EQ(session_finish(&s), 0) << s.out;
    EXPECT_EQ(list_dir(r.drive), std::vector<std::string>{"other.dat"});
    while (is_mounted(r.drive)) ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
  }
}

// PAKO_DRIVE_A names the device; the desktop mounts it under a directory it
// makes for the purpose. pako finds the volume wherever it is mounted; when
// it is unmounted and the directory removed, the drive is empty; a new
// directory made a moment before the next mount is no volume.
TEST_F(RealDrive, BlockDeviceWithAnAutomounter) {
  std::string why;
  std::string dev = r.attach(kind::ext2, &why);
  if (dev.empty()) GTEST_SKIP() << why;
  std::string media = r.base + "/media";
  make_dir(media);
  std::string first = media + "/DISK1", second = media + "/DISK2";
  make_dir(first);
  ASSERT_TRUE(sh("mount " + dev + " " + first));
  std::string big = r.source("big.dat", 1000000, 10);
  std::string other = r.source("other.dat", 900000, 11);
  running run;
  session& s = run.s;
  session_start(&s, r.options({"/M", big, other, "A:"}, dev));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  EXPECT_EQ(read_file(first + "/big.dat").size(), 1000000u);
  ASSERT_EQ(umount2(first.c_str(), 0), 0) << strerror(errno);
  ASSERT_EQ(rmdir(first.c_str()), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  // A fresh diskette in the drive, and the automounter's directory for it.
  ASSERT_TRUE(sh("mkfs.ext2 -q -F " + dev));
  make_dir(second);
  EXPECT_FALSE(session_expect(&s, "other.dat", 0.5)) << s.out;
  EXPECT_EQ(list_dir(second), std::vector<std::string>{});
  EXPECT_TRUE(file_exists(other));
  ASSERT_TRUE(sh("mount " + dev + " " + second));
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(read_file(second + "/other.dat").size(), 900000u);
  EXPECT_FALSE(file_exists(other));
  EXPECT_EQ(umount2(second.c_str(), 0), 0);
}

// A device that is not mounted anywhere is an empty drive.
TEST_F(RealDrive, UnmountedDeviceIsAnEmptyDrive) {
  std::string why;
  std::string dev = r.attach(kind::ext2, &why);
  if (dev.empty()) GTEST_SKIP() << why;
  std::string f = r.source("f.dat", 1000, 12);
  run_options o = r.options({"/P", f, "A:"}, dev);
  o.input = "";  // the prompt for a diskette meets the end of input
  run_result res = run_program(o);
  EXPECT_EQ(res.status, 2) << res.out;
  EXPECT_NE(res.out.find("Insert new diskette in drive A:\n"), std::string::npos) << res.out;
  EXPECT_TRUE(file_exists(f));
}

// ext2 needs indirect blocks beyond the data, which the free count cannot
// show: a file exactly the size of the free space passes the exact size test
// and then really fills the volume. Freeing space and answering R completes
// it, each byte once.
TEST_F(RealDrive, FullVolumeWriteErrorThenRetry) {
  // Nothing reserved: root's writes stop where the free count says.
  std::string why = r.mount_fresh(kind::ext2, r.drive, "-m 0");
  if (!why.empty()) GTEST_SKIP() << "ext2 volume unavailable: " << why;

  write_file(r.drive + "/filler.bin", make_bytes(200000, 5));
  uint64_t room = free_bytes(r.drive);
  ASSERT_GT(room, 1000000u);
  std::string whole = r.source("whole.dat", room, 6);

  running run;
  session& s = run.s;
  session_start(&s, r.options({whole, "A:"}));
  ASSERT_TRUE(session_expect(&s, "Error writing to file.\n<A>bort <R>etry <I>gnore\n")) << s.out;
  ASSERT_EQ(unlink((r.drive + "/filler.bin").c_str()), 0);
  session_send(&s, "r");
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  std::string copied = read_file(r.drive + "/whole.dat");
  EXPECT_EQ(copied.size(), room);
  EXPECT_TRUE(copied == read_file(whole)) << "the copy differs from its source";
  // One failed write, answered once.
  EXPECT_EQ(s.out.find("Error writing to file.", s.out.find("Error writing to file.") + 1),
            std::string::npos) << s.out;
}

// /W /M in automatic mode: the volume just written, unmounted and mounted
// again (another mount of the same file system), is not wiped; PAKO says
// so and waits for it to go, then takes a fresh one.
TEST_F(RealDrive, AVolumeMountedAgainIsNotWipedAgain) {
  std::string why;
  std::string first = r.make_image(kind::ext2, &why);
  if (first.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(sh("mount -t ext2 -o loop " + first + " " + r.drive));
  std::string one = r.source("one.dat", 1000000, 11);
  std::string two = r.source("two.dat", 900000, 12);
  running run;
  session& s = run.s;
  session_start(&s, r.options({"/W", "/M", one, two, "A:"}));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  ASSERT_TRUE(sh("mount -t ext2 -o loop " + first + " " + r.drive));
  ASSERT_TRUE(session_expect(&s, "The diskette in drive A: was already written in this run.\n"
                                 "Remove diskette in drive A\n"))
      << s.out;
  EXPECT_FALSE(session_expect(&s, "Insert", 0.3)) << "it waits: " << s.out;
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  ASSERT_EQ(r.mount_fresh(kind::ext2, r.drive), "");
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(read_file(r.drive + "/two.dat"), make_bytes(900000, 12));
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
  ASSERT_TRUE(sh("mount -t ext2 -o loop " + first + " " + r.drive));
  EXPECT_EQ(read_file(r.drive + "/one.dat"), make_bytes(1000000, 11));
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0);
}

}  // namespace
}  // namespace pako::test
