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
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/pty.h"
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
// anything is copied; so it does when the file lies in a lost+found below
// the root, which is a directory like any other.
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

  ASSERT_EQ(unlink((r.drive + "/first.dat").c_str()), 0);
  make_dir(r.drive + "/old");
  make_dir(r.drive + "/old/lost+found");
  write_file(r.drive + "/old/lost+found/kept.dat", make_bytes(5000, 3));
  run_result c = run_program(r.options({"/H", "1", second, "A:"}));
  EXPECT_EQ(c.status, 2) << c.out;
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
  make_dir(r.drive + "/old/lost+found");  // only the root's is the file system's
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
  // Labels may hold what the mount table escapes (a blank, a backslash).
  std::string first = media + "/DISK 1\\A", second = media + "/DISK2";
  make_dir(first);
  ASSERT_TRUE(sh("mount " + dev + " '" + first + "'"));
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
  // Not mounted at all; then only a directory of it bind-mounted elsewhere,
  // which is not the volume.
  const std::string whole = r.base + "/whole", part = r.base + "/part";
  for (bool bound : {false, true}) {
    if (bound) {
      make_dir(whole);
      make_dir(part);
      ASSERT_TRUE(sh("mount " + dev + " " + whole));
      make_dir(whole + "/sub");
      ASSERT_TRUE(sh("mount --bind " + whole + "/sub " + part));
      ASSERT_EQ(umount2(whole.c_str(), 0), 0);
    }
    run_options o = r.options({"/P", f, "A:"}, dev);
    o.input = "";  // the prompt for a diskette meets the end of input
    run_result res = run_program(o);
    EXPECT_EQ(res.status, 2) << res.out;
    EXPECT_NE(res.out.find("Insert new diskette in drive A:\n"), std::string::npos) << res.out;
    EXPECT_TRUE(file_exists(f));
    if (bound) {
      EXPECT_EQ(list_dir(part), std::vector<std::string>{});
      EXPECT_EQ(umount2(part.c_str(), 0), 0);
    }
  }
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

// A nearly full ext2 volume whose root directory has no room left for
// another name: the copy of a file of exactly its free blocks is written
// whole, and then its name needs a directory block the volume no longer
// has (ENOSPC at the commit's link). The volume is spent, not the file:
// it goes onto the next volume, and the run ends as a success, its source
// moved.
TEST_F(RealDrive, NoRoomForTheNameAtTheCommitMovesTheFileOn) {
  std::string image;
  std::string why = r.mount_fresh(kind::ext2, r.drive, "-m 0 -b 1024 -N 256", &image);
  if (!why.empty()) GTEST_SKIP() << "ext2 volume unavailable: " << why;
  // Data blocks filled to the last (one large file, then blocks one by
  // one), names in the root until it takes no more, then 12 blocks freed
  // outside the root: room for a 12 KiB file, none for its name.
  const std::string fill = r.drive + "/fill";
  make_dir(fill);
  write_file(fill + "/big", std::string((free_bytes(r.drive) / 1024 - 60) * 1024, 'b'));
  int small = 0;
  for (;; small++) {
    int fd = open((fill + "/f" + std::to_string(small)).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string block(1024, 's');
    bool full = write(fd, block.data(), block.size()) != 1024 || fsync(fd) != 0;
    close(fd);
    if (full) break;
  }
  unlink((fill + "/f" + std::to_string(small)).c_str());
  ASSERT_GE(small, 12);
  for (int pad = 0;; pad++) {
    int fd = open((r.drive + "/p" + std::to_string(pad)).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC);
      break;
    }
    close(fd);
  }
  for (int i = 0; i < 12; i++) ASSERT_EQ(unlink((fill + "/f" + std::to_string(i)).c_str()), 0);
  ASSERT_EQ(free_bytes(r.drive), 12u * 1024);
  std::string f = r.source("f.bin", 12 * 1024, 22);
  std::string bytes = read_file(f);
  series_result res = run_series(&r, kind::ext2, image, r.options({"/M", f, "A:"}));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_NE(res.out.find("The diskette in drive A: has no room for another file name.\n"
                         "Remove diskette in drive A\n"),
            std::string::npos)
      << res.out;
  EXPECT_EQ(res.out.find("could not be flushed"), std::string::npos) << res.out;
  ASSERT_EQ(res.volumes.size(), 2u) << res.out;
  EXPECT_EQ(res.volumes[0].count("f.bin"), 0u);
  EXPECT_TRUE(res.volumes[1]["f.bin"] == bytes) << res.out;
  EXPECT_FALSE(file_exists(f)) << "moved";
}

// One run per volume, however a second run names it: by the device it is
// mounted from, through a bind mount, or through another mount of that
// device. The second run ends at start-up with the holder's pid, and its /W
// wipes nothing; a run on another volume is not held up.
TEST_F(RealDrive, ASecondRunOnTheSameVolumeByAnyNameIsRefused) {
  std::string why;
  std::string dev = r.attach(kind::ext2, &why);
  if (dev.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(sh("mount " + dev + " " + r.drive));
  const std::string bind = r.base + "/bind", again = r.base + "/again", other = r.base + "/other";
  for (const std::string& d : {bind, again, other}) make_dir(d);
  ASSERT_EQ(mount(r.drive.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(sh("mount " + dev + " " + again));
  ASSERT_EQ(r.mount_fresh(kind::tmpfs, other), "");
  std::string one = r.source("one.dat", 1000000, 15);
  std::string two = r.source("two.dat", 900000, 16);
  std::string z = r.source("z.dat", 1000, 17);
  running run;
  session& s = run.s;
  session_start(&s, r.options({"/M", one, two, "A:"}));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  ASSERT_FALSE(file_exists(one));  // moved: its only copy is on the volume
  for (const std::string& name : {dev, bind, again}) {
    SCOPED_TRACE(name);
    run_result res = run_program(r.options({"/W", "/M", z, "A:"}, name));
    EXPECT_EQ(res.status, 2) << res.out;
    EXPECT_NE(res.out.find("Drive A: is in use by another PAKO run (pid " +
                           std::to_string(s.pid) + ")\n"),
              std::string::npos) << res.out;
    EXPECT_EQ(list_dir(r.drive), (std::vector<std::string>{"lost+found", "one.dat"}));
    EXPECT_TRUE(file_exists(z));
  }
  run_result res = run_program(r.options({z, "A:"}, other));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_TRUE(file_exists(other + "/z.dat"));
  kill(s.pid, SIGTERM);
  session_finish(&s);
  EXPECT_TRUE(read_file(r.drive + "/one.dat") == make_bytes(1000000, 15)) << "the moved file is lost";
  for (const std::string& d : {bind, again, other, r.drive}) umount2(d.c_str(), 0);
}

// The volume that comes into the drive at a change is another run's (it
// holds it mounted elsewhere; equal sizes go higher index first): PAKO says so, writes and wipes nothing there,
// and waits for it to go; the next fresh volume takes the file.
TEST_F(RealDrive, AnotherRunsVolumeAtAChangeIsInUse) {
  const std::string held = r.base + "/held";
  make_dir(held);
  ASSERT_EQ(r.mount_fresh(kind::tmpfs, r.drive), "");
  ASSERT_EQ(r.mount_fresh(kind::tmpfs, held), "");
  std::string a = r.source("a.dat", 1000000, 18), b = r.source("b.dat", 1000000, 19);
  std::string one = r.source("one.dat", 1000000, 20), two = r.source("two.dat", 900000, 21);
  running other, run;
  session_start(&other.s, r.options({"/P", a, b, "A:"}, held));
  ASSERT_TRUE(session_expect(&other.s, "any other key to continue\n")) << other.s.out;
  session& s = run.s;
  session_start(&s, r.options({"/W", "/M", one, two, "A:"}));
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0) << strerror(errno);
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  ASSERT_EQ(mount(held.c_str(), r.drive.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(session_expect(&s, "The diskette in drive A: is in use by another PAKO run (pid " +
                                     std::to_string(other.s.pid) + ").\n"))
      << s.out;
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  EXPECT_EQ(list_dir(held), std::vector<std::string>{"b.dat"});
  ASSERT_EQ(umount2(r.drive.c_str(), 0), 0) << strerror(errno);
  ASSERT_EQ(r.mount_fresh(kind::tmpfs, r.drive), "");
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(list_dir(r.drive), std::vector<std::string>{"two.dat"});
  EXPECT_EQ(list_dir(held), std::vector<std::string>{"b.dat"});
  kill(other.s.pid, SIGTERM);
  session_finish(&other.s);
  umount2(held.c_str(), 0);
  umount2(r.drive.c_str(), 0);
}

// A log on the volume in the drive would keep it mounted ("target is busy")
// and the run waiting for ever at the change: refused before anything is
// copied, whether the drive is the mount point or the device, and the volume
// is free to go at once. The log is looked at before it is opened: a user's
// file there named by mistake keeps what it holds, and a name that is not
// there yet is not made.
TEST_F(RealDrive, ALogOnTheVolumeIsRefused) {
  std::string why;
  std::string dev = r.attach(kind::ext2, &why);
  if (dev.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(sh("mount " + dev + " " + r.drive));
  std::string one = r.source("one.dat", 1000000, 13);
  std::string two = r.source("two.dat", 900000, 14);
  const std::string notes = r.drive + "/notes.txt";
  write_file(notes, "the user's notes\n");
  int round = 0;
  for (const std::string& drive_value : {r.drive, dev}) {
    SCOPED_TRACE(drive_value);
    const std::string log = round++ == 0 ? notes : r.drive + "/run.log";
    run_options o = r.options({"/M", "/L", log, one, two, "A:"}, drive_value);
    o.timeout_seconds = 20;
    run_result res = run_program(o);
    EXPECT_FALSE(res.timed_out) << res.out;
    EXPECT_EQ(res.status, 2) << res.out;
    EXPECT_NE(res.out.find("Log file " + log + " is on the diskette in drive A:"),
              std::string::npos) << res.out;
    EXPECT_TRUE(file_exists(one));
    EXPECT_TRUE(file_exists(two));
    EXPECT_FALSE(file_exists(r.drive + "/one.dat"));
    EXPECT_FALSE(file_exists(r.drive + "/two.dat"));
    EXPECT_EQ(read_file(notes), "the user's notes\n");
    EXPECT_FALSE(file_exists(r.drive + "/run.log"));
  }
  EXPECT_EQ(umount2(r.drive.c_str(), 0), 0) << strerror(errno);
}

// Under /M a source that someone writes while PAKO copies it is kept. A
// mapping made and written before the run is written again during the copy:
// no page fault, so on tmpfs neither its times nor its size change; PAKO as
// the file's owner (it cannot have its lease) and as a run that may delete
// it but does not own it (no lease at all: the source is read again). A
// writer that opens it during the copy (and breaks the lease), and one that
// holds it open for writing from before to after. The copy stops at the
// write-error prompt of a file-size limit, which is then lifted.
TEST_F(RealDrive, ASourceWrittenWhileCopiedIsKept) {
  enum class writer { mapped_before, opened_during, held_open };
  struct writer_case {
    const char* name;
    writer how;
    bool as_owner;  // PAKO runs as root; else as nobody
    bool move = true;
  } cases[] = {
      {"mapped before, written during, owner", writer::mapped_before, true},
      {"mapped before, written during, not owner", writer::mapped_before, false},
      {"opened and written during, owner", writer::opened_during, true},
      {"held open for writing, owner", writer::held_open, true},
      {"held open for writing, no /M", writer::held_open, true, false},
  };
  const std::string src = r.base + "/src", vol = r.base + "/vol";
  // nobody may read its way to them.
  ASSERT_EQ(chmod(r.dir.path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(r.base.c_str(), 0755), 0);
  for (const std::string& d : {src, vol}) {
    make_dir(d);
    // Not sticky where the source lies: nobody may delete root's file.
    ASSERT_EQ(chmod(d.c_str(), d == src ? 0777 : 01777), 0);
  }
  const std::string source = src + "/src.dat";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(source, make_bytes(500000, 22));
    for (const std::string& n : list_dir(vol)) unlink((vol + "/" + n).c_str());
    int fd = c.how == writer::opened_during ? -1 : open(source.c_str(), O_RDWR);
    char* map = nullptr;
    if (c.how == writer::mapped_before) {
      map = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
      ASSERT_NE(map, MAP_FAILED);
      map[1] ^= 0x55;  // the page is now writable: later writes fault no more
      close(fd);
      fd = -1;
    }
    run_options o;
    o.program = "/usr/bin/prlimit";
    o.args = {"--fsize=300000:unlimited"};  // soft: the run's user may lift it
    if (!c.as_owner)
      for (const char* a : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
        o.args.push_back(a);
    o.args.push_back(bin_path("pako"));
    if (c.move) o.args.push_back("/M");
    o.args.push_back(source);
    o.args.push_back("A:");
    o.env = {{"PAKO_DRIVE_A", vol}, {"PAKO_DRIVE_A_SIZE", "1440K"}};
    o.cwd = src;
    running run;
    session& s = run.s;
    session_start(&s, o);
    ASSERT_TRUE(session_expect(&s, "<A>bort <R>etry <I>gnore\n")) << s.out;
    // Its first bytes, long since read and written to the copy, change.
    if (map) map[0] ^= 0x55;
    if (c.how == writer::opened_during) {
      int w = open(source.c_str(), O_RDWR);
      ASSERT_GE(w, 0);
      ASSERT_EQ(pwrite(w, "x", 1, 0), 1);
      close(w);
    }
    // As the run's own user: root may lack CAP_SYS_RESOURCE for another's.
    ASSERT_TRUE(sh(std::string(c.as_owner ? "" : "setpriv --reuid=65534 --regid=65534 --clear-groups ") +
                   "prlimit --pid " + std::to_string(s.pid) + " --fsize=unlimited"));
    session_send(&s, "r");
    // A source kept under /M is a file not moved: the run says so (3).
    EXPECT_EQ(session_finish(&s), c.move ? 3 : 0) << s.out;
    // A plain copy is a copy of what it read, whoever writes the source.
    EXPECT_EQ(s.out.find("src.dat - changed while copied; source kept.\n") != std::string::npos,
              c.move)
        << s.out;
    EXPECT_TRUE(file_exists(source));
    EXPECT_EQ(read_file(vol + "/src.dat").size(), 500000u);
    if (map) munmap(map, 4096);
    if (fd >= 0) close(fd);
  }
}

// The copy's temporaries on a volume.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& n : list_dir(dir))
    if (n.rfind(".pako-", 0) == 0) found.push_back(n);
  return found;
}

// SIGKILL in the middle of a volume: as a copy is written, and as copies
// wait for the volume's commit. Whatever stands under a source's name holds
// it whole; where the file system has unnamed files nothing else is left,
// not even a hidden name (the kernel frees them); elsewhere the next run
// clears what the killed one left.
TEST_P(RealVolume, KilledMidVolumeLeavesNoHalfCopy) {
  const bool unnamed = GetParam() == kind::tmpfs || GetParam() == kind::ext2 ||
                       GetParam() == kind::ext4;
  std::map<std::string, std::string> sources;
  // Largest first: big.dat (five chunks or more), then a, b and c.
  size_t big = std::min<uint64_t>(free_bytes(r.drive) / 3, 400000);
  sources["big.dat"] = r.source("big.dat", big, 1);
  sources["a.dat"] = r.source("a.dat", 9000, 2);
  sources["b.dat"] = r.source("b.dat", 8000, 3);
  sources["c.dat"] = r.source("c.dat", 7000, 4);
  std::map<std::string, std::string> bytes;
  for (const auto& [name, path] : sources) bytes[name] = read_file(path);
  // Within big.dat's chunks (its fourth); as c's copy begins (its second
  // open), the others written.
  for (const char* stop : {"write@4=STOP", "openat:c.dat@2=STOP"}) {
    SCOPED_TRACE(stop);
    run_options o = r.options({"/M", sources["big.dat"], sources["a.dat"], sources["b.dat"],
                               sources["c.dat"], "A:"});
    with_faults(&o, stop);
    running run;
    session_start(&run.s, o);
    ASSERT_TRUE(session_stopped(&run.s)) << run.s.out;
    ASSERT_EQ(kill(run.s.pid, SIGKILL), 0);
    session_finish(&run.s);
    for (const std::string& name : list_dir(r.drive)) {
      if (name == "lost+found") continue;
      if (name.rfind(".pako-", 0) == 0) {
        EXPECT_FALSE(unnamed) << "hidden name left: " << name;
        continue;
      }
      ASSERT_EQ(sources.count(name), 1u) << name;
      EXPECT_TRUE(read_file(r.drive + "/" + name) == bytes[name]) << name;
    }
    // /M deleted a source only once its copy stood whole under its name.
    for (const auto& [name, path] : sources) {
      if (file_exists(path)) continue;
      EXPECT_TRUE(read_file(r.drive + "/" + name) == bytes[name]) << name;
      write_file(path, bytes[name]);  // for the next stop
    }
    run_result next = run_program(r.options({r.source("next.dat", 100, 9), "A:"}));
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(temporaries(r.drive), std::vector<std::string>{});
    for (const std::string& name : list_dir(r.drive)) {
      if (name == "lost+found") continue;
      ASSERT_EQ(unlink((r.drive + "/" + name).c_str()), 0) << name;
    }
  }
}

// Any signal that ends the run (a closed pipe, kill -USR1, a timer) while
// it waits at the write-error prompt of a full ext2 volume, at a terminal:
// the half-made copy is gone, the terminal is as it was, the source stays
// under /M, and the process ends by that signal.
TEST_F(RealDrive, EverySignalAtTheWriteErrorPromptCleansUp) {
  std::string why = r.mount_fresh(kind::ext2, r.drive, "-m 0");
  if (!why.empty()) GTEST_SKIP() << "ext2 volume unavailable: " << why;
  write_file(r.drive + "/filler.bin", make_bytes(200000, 5));
  // A file of exactly the free bytes passes the size test and then runs out
  // of blocks (ext2 needs indirect blocks beside the data).
  std::string whole = r.source("whole.dat", free_bytes(r.drive), 6);
  for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    running run;
    session& s = run.s;
    termios before;
    ASSERT_TRUE(pty_start(&s, r.options({"/M", whole, "A:"}), &before));
    ASSERT_TRUE(session_expect(&s, "<A>bort <R>etry <I>gnore")) << s.out;
    ASSERT_TRUE(pty_wait_raw(s));
    // The copy held is unnamed (ext2 has unnamed files): nothing to remove.
    ASSERT_EQ(temporaries(r.drive), std::vector<std::string>{});
    ASSERT_EQ(kill(s.pid, sig), 0);
    int status = -1;
    for (double end = now_seconds() + 30; now_seconds() < end; usleep(1000))
      if (waitpid(s.pid, &status, WNOHANG) == s.pid) break;
    if (waitpid(s.pid, nullptr, WNOHANG) == 0) kill(s.pid, SIGKILL);
    s.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    termios after = pty_mode(s);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(temporaries(r.drive), std::vector<std::string>{});
    EXPECT_TRUE(file_exists(whole));
    // What a run that did not clean up left, so the next one starts alike.
    for (const std::string& t : temporaries(r.drive)) unlink((r.drive + "/" + t).c_str());
    if (!after.c_lflag) break;  // no terminal left to look at
  }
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

namespace pako::test {
namespace {

// A stick named by its device, made with a label: the log names the
// medium as PAKO takes it, as blkid does (label, file system, UUID, size).
TEST_F(RealDrive, AStickNamedByItsDeviceIsNamedInTheLog) {
  const struct {
    kind k;
    const char* flags;
    const char* type;
    const char* label;
  } sticks[] = {{kind::ext4, "-L BACKUP1", "ext4", "BACKUP1"},
                {kind::exfat_4k, "-L STICK", "exfat", "STICK"}};
  for (const auto& stick : sticks) {
    SCOPED_TRACE(stick.type);
    std::string why = fs_kind_missing(stick.k);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string image = r.make_image(stick.k, &why, stick.flags);
    ASSERT_NE(image, "") << why;
    std::string dev;
    if (stick.k == kind::ext4) {
      dev = r.attach_image(image, &why);
      ASSERT_NE(dev, "") << why;
      ASSERT_TRUE(sh("mount " + dev + " " + r.drive));
    } else {
      ASSERT_EQ(r.mount_image(stick.k, image, r.drive), "");
      dev = r.fuse_loops[r.drive];
    }
    const std::string log = r.dir.at(std::string(stick.type) + ".log");
    run_result res = run_program(r.options({"/L", log, r.source("one", 1000, 1), "A:"}, dev));
    EXPECT_EQ(res.status, 0) << res.out;
    const std::string uuid = sh_out("blkid -o value -s UUID " + dev);
    const std::string size = sh_out("blockdev --getsize64 " + dev);
    ASSERT_NE(uuid, "");
    EXPECT_NE(read_file(log).find("\nDiskette in drive A: " + dev + ", " + stick.type +
                                  ", label \"" + stick.label + "\", UUID " + uuid + ", " + size +
                                  " bytes\n"),
              std::string::npos)
        << read_file(log);
    EXPECT_EQ(r.unmount(r.drive), "");
  }
}

size_t count_of_text(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// /H /W: the files of the plan's second volume, and what each volume
// offers. F is the free space of the first (a fresh ext4 image).
struct planned_pair {
  uint64_t first_free = 0;
  std::string a, b;  // a alone on the first volume, b on the second
};
planned_pair plan_two(volume_rig& r) {
  planned_pair p;
  p.first_free = free_bytes(r.drive);
  p.a = r.source("a.bin", p.first_free * 7 / 10, 21);
  p.b = r.source("b.bin", p.first_free * 45 / 100, 22);
  return p;
}

// The user's change at pako's first "Remove diskette": the volume out with
// a plain umount, the image `next` mounted in its place.
void change_to(volume_rig& r, session* s, const std::string& next) {
  ASSERT_TRUE(session_expect(s, "Remove diskette in drive A\n")) << s->out;
  ASSERT_EQ(r.unmount(r.drive), "");
  ASSERT_TRUE(session_expect(s, "Insert new diskette in drive A\n")) << s->out;
  ASSERT_TRUE(sh("mount -o loop " + next + " " + r.drive));
}

run_options harder_wipe(volume_rig& r, const planned_pair& p) {
  run_options o = r.options({"/H", "1", "/W", p.a, p.b, "A:"});
  o.env.push_back({"PAKO_MAX_FILE_SIZE", "64M"});
  return o;
}

// An ext4 volume whose root directory grew in an earlier use (ext4 never
// shrinks a directory) has less room than a fresh one: under /H /W it is
// wiped, blank by definition, and taken for a share it holds.
TEST_F(RealDrive, TryHarderWipesAGrownExt4AndTakesIt) {
  std::string why = fs_kind_missing(kind::ext4);
  if (!why.empty()) GTEST_SKIP() << why;
  std::string grown = r.make_image(kind::ext4, &why);
  ASSERT_NE(grown, "") << why;
  const std::string aside = r.base + "/aside";
  make_dir(aside);
  ASSERT_TRUE(sh("mount -o loop " + grown + " " + aside));
  ASSERT_TRUE(sh("cd " + aside + " && for i in $(seq 1500); do : > name-of-some-length-$i; done"
                 " && rm -f name-of-some-length-* && echo junk > junk.txt"));
  const uint64_t grown_free = free_bytes(aside);
  ASSERT_TRUE(sh("umount " + aside));
  ASSERT_EQ(r.mount_fresh(kind::ext4, r.drive), "");
  planned_pair p = plan_two(r);
  ASSERT_LT(grown_free, p.first_free) << "the directory did not grow";
  running run;
  session& s = run.s;
  session_start(&s, harder_wipe(r, p));
  change_to(r, &s, grown);
  if (HasFatalFailure()) return;
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(s.out.find("requires blank diskettes"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("its share of the plan"), std::string::npos) << s.out;
  std::vector<std::string> on = list_dir(r.drive);
  on.erase(std::remove(on.begin(), on.end(), "lost+found"), on.end());
  EXPECT_EQ(on, std::vector<std::string>{"b.bin"});
  EXPECT_EQ(read_file(r.drive + "/b.bin"), read_file(p.b));
  EXPECT_EQ(r.unmount(r.drive), "");
}

// /H /W: a blank volume too small for its share of the plan is refused as
// it stands, its files still there; a volume smaller than the first that
// holds its share is wiped and taken.
TEST_F(RealDrive, TryHarderWipesOnlyAVolumeItWillUse) {
  std::string why = fs_kind_missing(kind::ext4);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(r.mount_fresh(kind::ext4, r.drive), "");
  planned_pair p = plan_two(r);
  std::string small = r.make_image(kind::ext2, &why, "-m 0", 2 << 20);
  std::string middle = r.make_image(kind::ext2, &why, "-m 0", 5 << 20);
  ASSERT_NE(middle, "") << why;
  const std::string aside = r.base + "/aside";
  make_dir(aside);
  for (const std::string& image : {small, middle}) {
    ASSERT_TRUE(sh("mount -o loop " + image + " " + aside));
    write_file(aside + "/note.txt", "kept");  // blank: at most 1024 bytes in use
    ASSERT_TRUE(sh("umount " + aside));
  }
  running run;
  session& s = run.s;
  session_start(&s, harder_wipe(r, p));
  change_to(r, &s, small);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(session_expect(&s, "once wiped: not wiped; its share of the plan takes ")) << s.out;
  ASSERT_TRUE(session_expect(&s, "Remove diskette in drive A\n")) << s.out;
  EXPECT_EQ(read_file(r.drive + "/note.txt"), "kept");
  ASSERT_TRUE(sh("umount " + r.drive));
  ASSERT_TRUE(session_expect(&s, "Insert new diskette in drive A\n")) << s.out;
  ASSERT_TRUE(sh("mount -o loop " + middle + " " + r.drive));
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  EXPECT_EQ(count_of_text(s.out, "Deleting all files on A:\n"), 2u) << s.out;
  EXPECT_EQ(read_file(r.drive + "/b.bin"), read_file(p.b));
  EXPECT_FALSE(file_exists(r.drive + "/note.txt"));
  ASSERT_TRUE(sh("umount " + r.drive));
  ASSERT_TRUE(sh("mount -o loop " + small + " " + r.drive));
  EXPECT_EQ(read_file(r.drive + "/note.txt"), "kept") << "the refused volume is as it was";
  ASSERT_TRUE(sh("umount " + r.drive));
}

}  // namespace
}  // namespace pako::test
