#include "platform/drives.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/sys.h"
#include "support/harness.h"

namespace pako::platform {
namespace {

// Drives A (a folder volume) and B (a mounted volume) over temp folders;
// puts the host's cwd and the current drive back afterwards.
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
  }
  void TearDown() override {
    sys = sys_real();
    for (char l : {'A', 'B', 'C'}) map(l, "", nullptr);
    ASSERT_EQ(chdir(saved_cwd_.c_str()), 0);
  }
  static void map(char letter, const std::string& dir, const char* size) {
    std::string var = drive_variable(letter);
    if (dir.empty()) unsetenv(var.c_str());
    else setenv(var.c_str(), dir.c_str(), 1);
    if (size) setenv((var + "_SIZE").c_str(), size, 1);
    else unsetenv((var + "_SIZE").c_str());
    drive_reset();
  }
  // The host path a name resolves to, or "error N".
  static std::string where(const char* name) {
    resolved r;
    int rc = name_resolve(name, &r);
    if (rc) return "error " + std::to_string(rc);
    std::string out;
    if (r.drive == HOST_DRIVE) {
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
  FSALLOCATE query(uint32_t drive, uint32_t* rc) {
    FSALLOCATE fs{};
    *rc = DosQueryFSInfo(drive, FSIL_ALLOC, &fs, sizeof fs);
    return fs;
  }
  test::temp_dir dir_;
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
  const drive_info* a = drive_get(1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->root, a_);
  EXPECT_TRUE(a->folder);
  EXPECT_EQ(a->capacity, 1474560u);
  const drive_info* b = drive_get(2);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->folder);
  EXPECT_EQ(drive_get(3), nullptr);
  EXPECT_EQ(drive_get(0), nullptr);
  EXPECT_EQ(drive_get(27), nullptr);

  // Read once: a later change is seen only after a reset.
  setenv("PAKO_DRIVE_C", a_.c_str(), 1);
  EXPECT_EQ(drive_get(3), nullptr);
  drive_reset();
  EXPECT_NE(drive_get(3), nullptr);

  // Trailing slashes go, sizes round down to whole units.
  map('C', a_ + "//", "1000");
  ASSERT_TRUE(drive_get(3));
  EXPECT_EQ(drive_get(3)->root, a_);
  EXPECT_EQ(drive_get(3)->capacity, 512u);

  uint32_t cur = 9, logical = 0;
  EXPECT_EQ(DosQueryCurrentDisk(&cur, &logical), 0u);
  EXPECT_EQ(cur, HOST_DRIVE);
  EXPECT_EQ(logical, 7u);  // A, B and C
}

TEST_F(Drives, UnparsableSizeMakesEveryCallFail) {
  map('C', a_, "big");
  const drive_info* c = drive_get(3);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->size_invalid);
  uint32_t rc;
  query(3, &rc);
  EXPECT_NE(rc, 0u);
  EXPECT_NE(DosSetDefaultDisk(3), 0u);
  EXPECT_NE(DosSetCurrentDir("C:\\"), 0u);
  EXPECT_EQ(where("C:X"), "error " + std::to_string(EINVAL));
  EXPECT_EQ(file_create("C:X"), -1);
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

  // Relative names follow the drive's own current directory.
  ASSERT_EQ(DosSetCurrentDir("A:\\SUB"), 0u);
  EXPECT_EQ(where("A:X"), a_ + "/SUB|X");
  EXPECT_EQ(where("A:..\\X"), a_ + "|X");
  EXPECT_EQ(where("A:\\X"), a_ + "|X");
  EXPECT_EQ(where("B:X"), b_ + "|X");  // B keeps its own
  EXPECT_EQ(where("plain"), "host:plain");  // the host is still current
  EXPECT_NE(DosSetCurrentDir("A:LINK"), 0u);  // not through a link
  EXPECT_NE(DosSetCurrentDir("A:\\FILE"), 0u);
}

TEST_F(Drives, FolderVolumeAccounting) {
  uint32_t rc;
  FSALLOCATE fs = query(1, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(fs.cbSector, 512);
  EXPECT_EQ(fs.cSectorUnit, 1u);
  EXPECT_EQ(fs.cUnit, 2880u);
  EXPECT_EQ(fs.cUnitAvail, 2880u);  // fresh: all free

  test::write_file(a_ + "/ONE", "x");  // 1 byte takes a unit
  test::make_dir(a_ + "/SUB");         // a directory takes one
  test::write_file(a_ + "/SUB/K", std::string(1024, 'k'));
  test::write_file(a_ + "/SUB/E", "");  // an empty file takes none
  ASSERT_EQ(symlink("/etc/passwd", (a_ + "/LINK").c_str()), 0);  // 11 bytes
  EXPECT_EQ(folder_used(*drive_get(1)), 512 * 5);
  folder_forget(1);  // changed by hand: kept figures say nothing of it
  fs = query(1, &rc);
  EXPECT_EQ(fs.cUnitAvail, 2880u - 5);

  // Overfilled by someone else: nothing is free, not a wrap-around.
  map('A', a_, "1K");
  fs = query(1, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(fs.cUnit, 2u);
  EXPECT_EQ(fs.cUnitAvail, 0u);
}

TEST_F(Drives, NoDiskettePresentFails) {
  uint32_t rc;
  map('A', dir_.at("gone"), "1440K");
  query(1, &rc);
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(folder_used(*drive_get(1)), -1);
  map('B', dir_.at("gone"), nullptr);
  query(2, &rc);
  EXPECT_NE(rc, 0u);
  query(3, &rc);  // unmapped
  EXPECT_NE(rc, 0u);
  FSALLOCATE fs;
  EXPECT_NE(DosQueryFSInfo(1, FSIL_ALLOC, &fs, sizeof fs - 1), 0u);

  // The folder comes back: the diskette is in again.
  test::make_dir(dir_.at("gone"));
  query(1, &rc);
  EXPECT_EQ(rc, 0u);
}

// A mounted volume's figures, set by the test.
struct statvfs g_vfs;
int fake_fstatvfs(int, struct statvfs* st) {
  *st = g_vfs;
  return 0;
}

TEST_F(Drives, MountedVolumeFigures) {
  sys.fstatvfs = fake_fstatvfs;
  uint32_t rc;
  memset(&g_vfs, 0, sizeof g_vfs);
  g_vfs.f_frsize = 4096;
  g_vfs.f_blocks = 1000;
  g_vfs.f_bfree = 600;
  g_vfs.f_bavail = 550;  // 50 reserved for root are not free
  FSALLOCATE fs = query(2, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(fs.cbSector, 4096);
  EXPECT_EQ(fs.cSectorUnit, 1u);
  EXPECT_EQ(fs.cUnitAvail, 550u);
  EXPECT_EQ(fs.cUnit, 550u + 400u);  // free plus really in use

  g_vfs.f_frsize = 1 << 20;  // does not fit 16 bits
  g_vfs.f_blocks = g_vfs.f_bfree = g_vfs.f_bavail = 6000000000ull;
  fs = query(2, &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(fs.cbSector, 512);
  EXPECT_EQ(fs.cSectorUnit, 2048u);
  EXPECT_EQ(fs.cUnitAvail, UINT32_MAX);
  EXPECT_EQ(fs.cUnit, UINT32_MAX);
}

TEST_F(Drives, CurrentDriveAndDirectoryRoundTrip) {
  test::make_dir(a_ + "/SUB");
  ASSERT_EQ(chdir(b_.c_str()), 0);
  char host[256];
  uint32_t len = sizeof host;
  ASSERT_EQ(DosQueryCurrentDir(0, host, &len), 0u);
  EXPECT_EQ("/" + std::string(host), b_);  // without the leading "/"

  ASSERT_EQ(DosSetDefaultDisk(1), 0u);
  uint32_t cur;
  ASSERT_EQ(DosQueryCurrentDisk(&cur, nullptr), 0u);
  EXPECT_EQ(cur, 1u);
  ASSERT_EQ(DosSetCurrentDir("\\"), 0u);
  char full[260];
  ASSERT_TRUE(current_dir_full(full, sizeof full));
  EXPECT_STREQ(full, "A:\\");

  // While A is current, plain names are on A.
  ASSERT_EQ(dir_change("SUB"), 0);
  ASSERT_TRUE(current_dir_full(full, sizeof full));
  EXPECT_STREQ(full, "A:\\SUB");
  EXPECT_EQ(current_dir_full(full, 6), nullptr);  // does not fit
  char dir[256];
  len = sizeof dir;
  ASSERT_EQ(DosQueryCurrentDir(0, dir, &len), 0u);
  EXPECT_STREQ(dir, "SUB");
  len = 3;
  EXPECT_NE(DosQueryCurrentDir(1, dir, &len), 0u);
  EXPECT_EQ(len, 4u);
  test::write_file(a_ + "/SUB/X.TXT", "x");
  EXPECT_EQ(path_delete("X.TXT"), 0);
  EXPECT_FALSE(test::file_exists(a_ + "/SUB/X.TXT"));
  ASSERT_EQ(dir_change(".."), 0);
  EXPECT_EQ(dir_remove("SUB"), 0);
  EXPECT_FALSE(test::file_exists(a_ + "/SUB"));
  EXPECT_NE(dir_remove("\\"), 0);  // the root stays
  EXPECT_NE(dir_change("NONE"), 0);
  ASSERT_TRUE(current_dir_full(full, sizeof full));
  EXPECT_STREQ(full, "A:\\");

  // Back to the host, where the cwd is what it was.
  EXPECT_NE(DosSetDefaultDisk(5), 0u);
  ASSERT_EQ(DosSetDefaultDisk(0), 0u);
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_EQ(DosSetCurrentDir(("\\" + std::string(host)).c_str()), 0u);
  char now[4096];
  ASSERT_TRUE(getcwd(now, sizeof now));
  EXPECT_EQ(std::string(now), b_);
  ASSERT_TRUE(current_dir_full(full, sizeof full));
  EXPECT_EQ(std::string(full), b_);
}

}  // namespace
}  // namespace pako::platform
