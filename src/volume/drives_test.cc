#include "volume/drives.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/sys.h"
#include "support/harness.h"
#include "support/mounts.h"
#include "volume/mount_table.h"
#include "volume/drive.h"
#include "volume/names.h"

namespace pako::volume {
namespace {

using platform::sys;
using platform::sys_real;

// Drives A (a folder volume) and B (a mounted volume: a folder the fake
// statx calls a mount root) over temp folders, mapped as the environment
// says; puts the host's cwd back afterwards.
class Drives : public testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_TRUE(getcwd(buf, sizeof buf));
    saved_cwd_ = buf;
    a_ = dir_.at("a");
    b_ = dir_.at("b");
    test::make_dir(a_);
    test::make_dir(b_);
    map('A', a_, "1440K");
    map('B', b_, nullptr);
    test::pretend_mounted(b_);
  }
  void TearDown() override {
    sys = sys_real();
    test::forget_mounts();
    for (char l : {'A', 'B', 'C'}) map(l, "", nullptr);
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
  }
  void map(char letter, const std::string& dir, const char* size) {
    std::string var = std::string("PAKO_DRIVE_") + letter;
    if (dir.empty()) unsetenv(var.c_str());
    else setenv(var.c_str(), dir.c_str(), 1);
    if (size) setenv((var + "_SIZE").c_str(), size, 1);
    else unsetenv((var + "_SIZE").c_str());
    drives_.load_environment();
  }
  // The host path a name resolves to, or "error N".
  std::string where(const char* name) {
    resolved r;
    int rc = name_resolve(drives_, name, &r);
    if (rc) return "error " + std::to_string(rc);
    std::string out;
    if (!r.on) {
      out = "host:" + r.leaf;
    } else {
      char path[64], target[4096];
      snprintf(path, sizeof path, "/proc/self/fd/%d", r.dirfd);
      ssize_t n = readlink(path, target, sizeof target - 1);
      out = std::string(target, n > 0 ? n : 0) + "|" + r.leaf;
    }
    resolved_close(&r);
    return out;
  }
  // Measures a drive; the status in *status.
  volume_space space(char letter, int* status, uint64_t limit = UINT64_MAX) {
    volume_space v;
    volume_problem problem;
    drive* vol = drives_.find(letter);
    int rc = vol ? vol->measure(limit, &v, &problem) : ENODEV;
    *status = rc == 0 ? READY : problem.error ? FAILED : EMPTY;
    return v;
  }
  enum { READY, EMPTY, FAILED };
  test::temp_dir dir_;
  drives drives_;
  std::string a_, b_, saved_cwd_;
};

TEST(ParseSize, Cases) {
  struct {
    const char* text;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {"1474560", true, 1474560}, {"1440K", true, 1474560},
      {"2M", true, 2097152},      {"0", true, 0},
      {"1k", true, 1024},         {"", false, 0},
      {"K", false, 0},            {"12KB", false, 0},
      {"-5", false, 0},           {" 5", false, 0},
      {"5 ", false, 0},           {"1.5M", false, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"17592186044416M", false, 0},  // 2^44 M overflows
      {"3G", true, 3ull << 30},       {"4482m", true, 4482ull << 20},
      {"2t", true, 2ull << 40},       {"16777215T", true, 16777215ull << 40},
      {"16777216T", false, 0},        {"1P", false, 0},
      {"1GB", false, 0},
  };
  for (auto& c : cases) {
    uint64_t bytes = 12345;
    EXPECT_EQ(parse_size(c.text, &bytes), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST_F(Drives, MappingComesFromTheEnvironmentOnce) {
  drive* a = drives_.find('A');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->place(), a_);
  EXPECT_EQ(a->variable(), "PAKO_DRIVE_A");
  int status;
  EXPECT_EQ(space('A', &status).total, 1474560u);
  EXPECT_FALSE(a->has_lost_found());  // a folder volume
  drive* b = drives_.find('B');
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->has_lost_found());  // a mounted one
  drive_failure why;
  EXPECT_EQ(drives_.find('C', &why), nullptr);
  EXPECT_EQ(why.kind, drive_failure::UNMAPPED);
  EXPECT_EQ(drives_.find('@'), nullptr);
  EXPECT_EQ(drives_.find('['), nullptr);

  // Read once: a later change is seen only when it is read again.
  setenv("PAKO_DRIVE_C", a_.c_str(), 1);
  EXPECT_EQ(drives_.find('C'), nullptr);
  drives_.load_environment();
  EXPECT_NE(drives_.find('C'), nullptr);

  // Trailing slashes go, sizes round down to whole units.
  map('C', a_ + "//", "1000");
  ASSERT_TRUE(drives_.find('C'));
  EXPECT_EQ(drives_.find('C')->place(), a_);
  EXPECT_EQ(space('C', &status).total, 512u);
}

TEST_F(Drives, UnparsableSizeMakesEveryCallFail) {
  map('C', a_, "big");
  drive_failure why;
  EXPECT_EQ(drives_.find('C', &why), nullptr);
  EXPECT_EQ(why.kind, drive_failure::BAD_SIZE);
  EXPECT_EQ(where("C:X"), "error " + std::to_string(EINVAL));
  int h;
  EXPECT_NE(name_create(drives_, "C:X", &h), 0);
  EXPECT_FALSE(test::file_exists(a_ + "/X"));
}

TEST_F(Drives, NamesResolveLexicallyInsideTheDrive) {
  test::make_dir(a_ + "/SUB");
  test::make_dir(a_ + "/SUB/DEEP");
  test::make_dir(dir_.at("outside"));
  ASSERT_EQ(symlink(dir_.at("outside").c_str(), (a_ + "/LINK").c_str()), 0);
  test::write_file(a_ + "/FILE", "x");
  struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"A:\\X", a_ + "|X"},
      {"A:/SUB/X", a_ + "/SUB|X"},
      {"a:SUB\\DEEP\\X", a_ + "/SUB/DEEP|X"},
      {"A:\\SUB\\..\\X", a_ + "|X"},
      {"A:..\\..\\..\\X", a_ + "|X"},  // never above the root
      {"A:\\SUB\\.\\\\DEEP\\", a_ + "/SUB|DEEP"},
      {"A:\\", a_ + "|"},
      {"A:SUB\\..", a_ + "|"},
      {"A:LINK\\X", "error " + std::to_string(ELOOP)},
      {"A:FILE\\X", "error " + std::to_string(ENOTDIR)},
      {"A:NONE\\X", "error " + std::to_string(ENOENT)},
      {"A:C:REPORT.TXT", "error " + std::to_string(EINVAL)},
      {"A:\\SUB\\C:\\X", "error " + std::to_string(EINVAL)},
      {"Q:foo", "host:Q:foo"},  // no such drive: a host name
      {"rel/x", "host:rel/x"},
      {"/abs/x", "host:/abs/x"},
  };
  for (auto& c : cases) EXPECT_EQ(where(c.name), c.want) << c.name;

  // A drive keeps no current directory: a relative name starts at its root.
  EXPECT_EQ(where("A:X"), a_ + "|X");
  EXPECT_EQ(where("A:SUB\\X"), where("A:\\SUB\\X"));
}

TEST_F(Drives, FolderVolumeAccounting) {
  int status;
  volume_space v = space('A', &status);
  ASSERT_EQ(status, READY);
  EXPECT_EQ(v.total, 1474560u);
  EXPECT_EQ(v.free, 1474560u);  // fresh: all free
  EXPECT_EQ(v.in_use, 0u);

  test::write_file(a_ + "/ONE", "x");  // 1 byte takes a unit
  test::make_dir(a_ + "/SUB");         // a directory takes one
  test::write_file(a_ + "/SUB/K", std::string(1024, 'k'));
  test::write_file(a_ + "/SUB/E", "");  // an empty file takes none
  ASSERT_EQ(symlink("/etc/passwd", (a_ + "/LINK").c_str()), 0);  // 11 bytes
  v = space('A', &status);
  EXPECT_EQ(v.in_use, 0u);  // changed by hand: kept figures say nothing of it
  drives_.find('A')->release();  // as at a change: measured afresh
  v = space('A', &status);
  EXPECT_EQ(v.free, 1474560u - 512 * 5);
  EXPECT_EQ(v.in_use, 512u * 5);

  // Overfilled by someone else: nothing is free, not a wrap-around.
  map('A', a_, "1K");
  v = space('A', &status);
  ASSERT_EQ(status, READY);
  EXPECT_EQ(v.total, 1024u);
  EXPECT_EQ(v.free, 0u);
}

// No volume: a missing folder, a mount point with nothing mounted on it, an
// unmapped letter, a symbolic link put in the folder's place.
TEST_F(Drives, NoDiskettePresent) {
  int status;
  map('A', dir_.at("gone"), "1440K");
  space('A', &status);
  EXPECT_EQ(status, EMPTY);
  std::string bare = dir_.at("bare");
  test::make_dir(bare);
  map('B', bare, nullptr);  // never called a mount root: a bare mount point
  space('B', &status);
  EXPECT_EQ(status, EMPTY);
  volume_id id;
  EXPECT_EQ(drives_.find('B')->readable(&id), ENOMEDIUM);
  EXPECT_EQ(drives_.find('B')->present(&id), ENOMEDIUM);
  int h;
  EXPECT_NE(name_create(drives_, "B:X", &h), 0);  // nothing is ever created in it
  EXPECT_EQ(test::list_dir(bare), std::vector<std::string>{});
  space('C', &status);  // unmapped
  EXPECT_EQ(status, EMPTY);

  // The folder comes back: the diskette is in again.
  test::make_dir(dir_.at("gone"));
  space('A', &status);
  EXPECT_EQ(status, READY);
  // A symbolic link takes the folder's place later, even to a folder: no
  // diskette, and nothing is written where it points.
  ASSERT_EQ(rename(dir_.at("gone").c_str(), dir_.at("moved").c_str()), 0);
  ASSERT_EQ(symlink(a_.c_str(), dir_.at("gone").c_str()), 0);
  space('A', &status);
  EXPECT_EQ(status, EMPTY);
  EXPECT_NE(name_create(drives_, "A:X", &h), 0);
  EXPECT_FALSE(test::file_exists(a_ + "/X"));
}

// A mounted volume's figures, set by the test.
struct statvfs g_vfs;
int fake_fstatvfs(int, struct statvfs* st) {
  *st = g_vfs;
  return 0;
}

TEST_F(Drives, MountedVolumeFigures) {
  sys.fstatvfs = fake_fstatvfs;
  int status;
  memset(&g_vfs, 0, sizeof g_vfs);
  g_vfs.f_frsize = 4096;
  g_vfs.f_blocks = 1000;
  g_vfs.f_bfree = 600;
  g_vfs.f_bavail = 550;  // 50 reserved for root are not free
  volume_space v = space('B', &status);
  ASSERT_EQ(status, READY);
  EXPECT_EQ(v.free, 550u * 4096);
  EXPECT_EQ(v.total, (550u + 400u) * 4096);  // free plus really in use
  EXPECT_EQ(v.in_use, 0u);  // the file system's own blocks are not files

  g_vfs.f_frsize = 1 << 20;
  g_vfs.f_blocks = g_vfs.f_bfree = g_vfs.f_bavail = 6000000000ull;
  v = space('B', &status);
  ASSERT_EQ(status, READY);
  EXPECT_EQ(v.free, 6000000000ull << 20);  // 64 bits, no wrap
}

// What the files on a mounted volume take: their blocks, at least their
// sizes; lost+found at the root is the file system's own; the count stops
// just past the limit it is asked about.
TEST_F(Drives, MountedVolumeInUseFromAWalk) {
  int status;
  test::make_dir(b_ + "/lost+found");
  test::write_file(b_ + "/lost+found/#12", std::string(5000, 'l'));
  EXPECT_EQ(space('B', &status).in_use, 0u);
  test::make_dir(b_ + "/SUB");
  test::make_dir(b_ + "/SUB/lost+found");  // only the root's is skipped
  test::write_file(b_ + "/SUB/lost+found/F", std::string(3000, 's'));
  volume_space v = space('B', &status);
  struct stat st;
  ASSERT_EQ(stat((b_ + "/SUB/lost+found/F").c_str(), &st), 0);
  EXPECT_GE(v.in_use, 3000u);
  EXPECT_GE(v.in_use, static_cast<uint64_t>(st.st_blocks) * 512);
  volume_space cut = space('B', &status, 1024);
  ASSERT_EQ(status, READY);
  EXPECT_GT(cut.in_use, 1024u);
}

// A read error below the root is a failure with the path, not an empty
// drive; one at the root itself is a failure too (path "").
TEST_F(Drives, WalkReadErrorNamesThePath) {
  test::make_dir(a_ + "/SUB");
  test::make_dir(a_ + "/SUB/DEEP");
  static int fail_at;  // the inode whose listing fails
  struct stat st;
  ASSERT_EQ(stat((a_ + "/SUB/DEEP").c_str(), &st), 0);
  fail_at = static_cast<int>(st.st_ino);
  sys.fdopendir = [](int fd) -> DIR* {
    struct stat s;
    if (fstat(fd, &s) == 0 && static_cast<int>(s.st_ino) == fail_at) {
      close(fd);
      errno = EACCES;
      return nullptr;
    }
    return sys_real().fdopendir(fd);
  };
  volume_space v;
  volume_problem problem;
  drive& a = *drives_.find('A');
  EXPECT_EQ(a.measure(UINT64_MAX, &v, &problem), EACCES);
  EXPECT_EQ(problem.error, EACCES);
  EXPECT_EQ(problem.path, "SUB/DEEP");
  ASSERT_EQ(stat(a_.c_str(), &st), 0);
  fail_at = static_cast<int>(st.st_ino);
  problem = volume_problem{};
  EXPECT_EQ(a.measure(UINT64_MAX, &v, &problem), EACCES);
  EXPECT_EQ(problem.error, EACCES);
  EXPECT_EQ(problem.path, "");
}

TEST(MountInfo, DeviceFoundByNumberAtItsRoot) {
  const std::string text =
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 21 7:3 /sub /mnt/bind rw - ext2 /dev/loop3 rw\n"
      "31 21 7:3 / /media/me/MY\\040STICK rw,nosuid - ext2 /dev/loop3 rw\n"
      "32 21 7:4 / /mnt/other rw - vfat /dev/loop4 rw\n";
  std::string point;
  uint64_t id = 0;
  ASSERT_TRUE(mount_of_device(text, makedev(7, 3), &point, &id));
  EXPECT_EQ(point, "/media/me/MY STICK");  // not the bind mount of /sub
  EXPECT_EQ(id, 31u);
  EXPECT_FALSE(mount_of_device(text, makedev(7, 5), &point, &id));
  EXPECT_FALSE(mount_of_device("garbage\n\n", makedev(7, 3), &point, &id));
  // The device behind a mount (a FUSE mount's, whose boot sector tells the
  // kind of file system), after the optional fields.
  std::string source;
  ASSERT_TRUE(mount_source_of_device(
      text + "40 21 7:6 / /mnt/stick rw shared:5 - fuseblk /dev/loop\\0406 rw\n", makedev(7, 6),
      &source));
  EXPECT_EQ(source, "/dev/loop 6");
  EXPECT_FALSE(mount_source_of_device(text, makedev(7, 5), &source));
}

}  // namespace
}  // namespace pako::volume
