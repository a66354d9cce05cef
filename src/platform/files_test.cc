#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "platform/drives.h"
#include "platform/error.h"
#include "platform/sys.h"
#include "support/harness.h"
#include "support/mounts.h"

namespace pako::platform {
namespace {

// Drive A: a folder volume of 4 units, drive B: a mounted volume.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.at("a");
    b_ = dir_.at("b");
    test::make_dir(a_);
    test::make_dir(b_);
    setenv("PAKO_DRIVE_A", a_.c_str(), 1);
    setenv("PAKO_DRIVE_A_SIZE", "2K", 1);
    setenv("PAKO_DRIVE_B", b_.c_str(), 1);
    unsetenv("PAKO_DRIVE_B_SIZE");
    drive_reset();
    test::pretend_mounted(b_);
  }
  void TearDown() override {
    sys = sys_real();
    unsetenv("PAKO_DRIVE_A");
    unsetenv("PAKO_DRIVE_A_SIZE");
    unsetenv("PAKO_DRIVE_B");
    drive_reset();
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  test::temp_dir dir_;
  std::string a_, b_;
};

TEST_F(Files, WritePastCapacityStoresWhatFitsThenTheRest) {
  test::write_file(a_ + "/OTHER", std::string(600, 'o'));  // 2 of 4 units
  std::string data = test::make_bytes(1500, 7);
  int h = file_create("A:NEW");
  ASSERT_GE(h, 0);
  uint32_t stored = 99;
  ASSERT_EQ(file_write(h, data.data(), 100, &stored), 0);
  EXPECT_EQ(stored, 100u);
  // 1024 bytes are left for this file: 924 more fit of 1400.
  EXPECT_EQ(file_write(h, data.data() + 100, 1400, &stored), -1);
  EXPECT_EQ(last_error(), ENOSPC);
  EXPECT_EQ(stored, 924u);
  EXPECT_EQ(file_write(h, data.data() + 1024, 476, &stored), -1);
  EXPECT_EQ(stored, 0u);  // still full

  // The user makes room; the retry writes only the rest.
  ASSERT_EQ(unlink((a_ + "/OTHER").c_str()), 0);
  ASSERT_EQ(file_write(h, data.data() + 1024, 476, &stored), 0);
  EXPECT_EQ(stored, 476u);
  EXPECT_EQ(file_sync(h), 0);
  EXPECT_EQ(file_close(h), 0);
  EXPECT_EQ(test::read_file(a_ + "/NEW"), data);
  EXPECT_EQ(folder_used(*drive_get(1)), 1536);
}

TEST_F(Files, FillingTheLastUnitExactlyFits) {
  int h = file_create("A:\\FULL");
  ASSERT_GE(h, 0);
  std::string data(2048, 'f');
  uint32_t stored;
  EXPECT_EQ(file_write(h, data.data(), 2048, &stored), 0);
  EXPECT_EQ(file_write(h, data.data(), 1, &stored), -1);
  EXPECT_EQ(stored, 0u);
  file_close(h);
  // Rewriting a file in place needs no new units.
  h = file_create("A:\\FULL");
  ASSERT_GE(h, 0);
  EXPECT_EQ(file_write(h, data.data(), 2048, &stored), 0);
  file_close(h);
}

// Writes at most 3 bytes per call, as a slow device might.
ssize_t short_write(int fd, const void* buf, size_t n) {
  return sys_real().write(fd, buf, n < 3 ? n : 3);
}

TEST_F(Files, WriteGoesOnOverShortWrites) {
  sys.write = short_write;
  int h = file_create("B:X");
  ASSERT_GE(h, 0);
  uint32_t stored;
  EXPECT_EQ(file_write(h, "0123456789", 10, &stored), 0);
  EXPECT_EQ(stored, 10u);
  file_close(h);
  EXPECT_EQ(test::read_file(b_ + "/X"), "0123456789");
}

TEST_F(Files, ReadLengthAndEnd) {
  test::write_file(b_ + "/R", "hello");
  int h = file_open_read("B:R");
  ASSERT_GE(h, 0);
  EXPECT_EQ(file_length(h), 5);
  EXPECT_EQ(file_eof(h), 0);
  char buf[16];
  EXPECT_EQ(file_read(h, buf, sizeof buf), 5);
  EXPECT_EQ(file_eof(h), 1);
  EXPECT_EQ(file_read(h, buf, sizeof buf), 0);
  file_close(h);

  // A directory is refused; a fifo opens at once but has no length.
  EXPECT_EQ(file_open_read(b_.c_str()), -1);
  EXPECT_EQ(last_error(), EISDIR);
  EXPECT_EQ(file_open_read("B:\\"), -1);
  std::string fifo = b_ + "/FIFO";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  h = file_open_read(fifo.c_str());
  ASSERT_GE(h, 0);
  EXPECT_EQ(file_length(h), -1);
  EXPECT_EQ(file_read(h, buf, sizeof buf), 0);  // no writer: no hang
  file_close(h);
  EXPECT_EQ(file_open_read("B:NONE"), -1);
  EXPECT_EQ(last_error(), ENOENT);
  EXPECT_EQ(file_length(-1), -1);
}

TEST_F(Files, ReadOnlyRefusedEvenAsRootUntilMadeWritable) {
  for (const std::string& name : {std::string("A:RO"), b_ + "/RO"}) {
    std::string path = name[0] == 'A' ? a_ + "/RO" : name;
    test::write_file(path, "keep");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(file_create(name.c_str()), -1) << name;
    EXPECT_EQ(last_error(), EACCES);
    EXPECT_EQ(path_delete(name.c_str()), -1) << name;
    EXPECT_EQ(last_error(), EACCES);
    EXPECT_EQ(test::read_file(path), "keep");

    ASSERT_EQ(path_make_writable(name.c_str()), 0) << name;
    EXPECT_EQ(mode_of(path), 0644u);
    int h = file_create(name.c_str());
    EXPECT_GE(h, 0) << name;
    file_close(h);
    EXPECT_EQ(test::read_file(path), "");
    EXPECT_EQ(path_delete(name.c_str()), 0) << name;
    EXPECT_FALSE(test::file_exists(path));
  }
}

TEST_F(Files, LinksAreNeverFollowedOnADrive) {
  std::string outside = dir_.at("outside");
  test::write_file(outside, "secret");
  ASSERT_EQ(chmod(outside.c_str(), 0444), 0);
  ASSERT_EQ(symlink(outside.c_str(), (a_ + "/L").c_str()), 0);
  EXPECT_EQ(file_create("A:L"), -1);
  EXPECT_EQ(file_open_read("A:L"), -1);
  EXPECT_EQ(path_make_writable("A:L"), -1);
  EXPECT_EQ(mode_of(outside), 0444u);
  EXPECT_EQ(path_delete("A:L"), 0);  // the link goes, its target stays
  EXPECT_EQ(test::read_file(outside), "secret");
  EXPECT_FALSE(test::file_exists(a_ + "/L"));

  // Directories are not files to create or delete.
  test::make_dir(a_ + "/D");
  EXPECT_EQ(file_create("A:D"), -1);
  EXPECT_EQ(last_error(), EACCES);
  EXPECT_EQ(path_delete("A:D"), -1);
  EXPECT_EQ(dir_remove("A:D"), 0);
}

}  // namespace
}  // namespace pako::platform

namespace pako::platform {
namespace {

// A folder volume is walked once; what PAKO then writes, empties, deletes
// and removes there is counted as it happens, so the kept figure always
// matches a fresh walk.
TEST_F(Files, OwnChangesKeepTheFolderFigureTrue) {
  std::string c = dir_.at("c");
  test::make_dir(c);
  test::make_dir(c + "/SUB");
  test::write_file(c + "/OLD", std::string(3000, 'o'));
  setenv("PAKO_DRIVE_C", c.c_str(), 1);
  setenv("PAKO_DRIVE_C_SIZE", "1M", 1);
  drive_reset();
  auto kept = [] {
    uint64_t used = 0;
    EXPECT_EQ(folder_measure(3, &used, nullptr), DRIVE_READY);
    return static_cast<int64_t>(used);
  };
  EXPECT_EQ(kept(), 512 + 3072);
  std::string data(70000, 'd');
  uint32_t stored;
  struct step {
    const char* what;
    std::function<void()> act;
  } steps[] = {
      {"new file", [&] {
         int h = file_create("C:\\NEW");
         ASSERT_GE(h, 0);
         ASSERT_EQ(file_write(h, data.data(), 1, &stored), 0);
         ASSERT_EQ(file_write(h, data.data(), 70000, &stored), 0);
         ASSERT_EQ(file_close(h), 0);
       }},
      {"emptied and rewritten", [&] {
         int h = file_create("C:\\OLD");
         ASSERT_GE(h, 0);
         ASSERT_EQ(file_write(h, data.data(), 513, &stored), 0);
         ASSERT_EQ(file_close(h), 0);
       }},
      {"in a subdirectory", [&] {
         int h = file_create("C:\\SUB\\X");
         ASSERT_GE(h, 0);
         ASSERT_EQ(file_write(h, data.data(), 10, &stored), 0);
         ASSERT_EQ(file_close(h), 0);
       }},
      {"deleted", [&] { ASSERT_EQ(path_delete("C:\\NEW"), 0); }},
      {"directory emptied and removed", [&] {
         ASSERT_EQ(path_delete("C:\\SUB\\X"), 0);
         ASSERT_EQ(dir_remove("C:\\SUB"), 0);
       }},
  };
  for (auto& s : steps) {
    s.act();
    EXPECT_EQ(kept(), folder_used(*drive_get(3))) << s.what;
  }
  EXPECT_EQ(kept(), 1024);
  unsetenv("PAKO_DRIVE_C");
  unsetenv("PAKO_DRIVE_C_SIZE");
}

}  // namespace
}  // namespace pako::platform
