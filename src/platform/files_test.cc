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
  // The folder figure PAKO keeps for drive C:.
  static int64_t kept_c() {
    uint64_t used = 0;
    EXPECT_EQ(folder_measure(3, &used, nullptr), DRIVE_READY);
    return static_cast<int64_t>(used);
  }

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

    int dir = open(path.substr(0, path.size() - 3).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(entry_make_writable(dir, "RO"), 0) << name;
    close(dir);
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
  int dir = open(a_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(entry_make_writable(dir, "L"), ELOOP);
  EXPECT_EQ(mode_of(outside), 0444u);
  EXPECT_EQ(path_delete("A:L"), 0);  // the link goes, its target stays
  EXPECT_EQ(test::read_file(outside), "secret");
  EXPECT_FALSE(test::file_exists(a_ + "/L"));

  // Directories are not files to create or delete.
  test::make_dir(a_ + "/D");
  EXPECT_EQ(file_create("A:D"), -1);
  EXPECT_EQ(last_error(), EACCES);
  EXPECT_EQ(path_delete("A:D"), -1);
  EXPECT_EQ(entry_delete(dir, "D"), EISDIR);
  EXPECT_EQ(entry_remove_dir(dir, "D"), 0);
  close(dir);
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
  EXPECT_EQ(kept_c(), 512 + 3072);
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
      {"deleted in a subdirectory", [&] { ASSERT_EQ(path_delete("C:\\SUB\\X"), 0); }},
      {"copy over a file", [&] {
         temp_file t;
         ASSERT_EQ(temp_create("C:\\OLD", &t), 0);
         ASSERT_EQ(file_write(t.fd, data.data(), 2000, &stored), 0);
         file_identity made;
         ASSERT_EQ(temp_commit(&t, &made), 0);
       }},
      {"copy given up", [&] {
         temp_file t;
         ASSERT_EQ(temp_create("C:\\GONE", &t), 0);
         ASSERT_EQ(file_write(t.fd, data.data(), 5000, &stored), 0);
         temp_discard(&t);
       }},
      {"left-over swept", [&] {
         test::write_file(c + "/.pako-1-1", std::string(700, 't'));
         folder_add(3, 1024);  // as if this run had written it
         ASSERT_EQ(temporaries_sweep("C:\\"), 1);
       }},
  };
  for (auto& s : steps) {
    s.act();
    EXPECT_EQ(kept_c(), folder_used(*drive_get(3))) << s.what;
  }
  EXPECT_EQ(kept_c(), 2048 + 512);  // OLD and the emptied SUB
  EXPECT_EQ(test::list_dir(c), (std::vector<std::string>{"OLD", "SUB"}));
  unsetenv("PAKO_DRIVE_C");
  unsetenv("PAKO_DRIVE_C_SIZE");
}

// A long copy in 64 KiB chunks: the room found at its first write holds to
// the last unit, across many chunks, and the kept figure stays that of a
// fresh walk after the full write, an ignored chunk and the commit. A volume
// taken away during the copy fails a write before another megabyte is in.
TEST_F(Files, LongWritesFillTheFolderExactlyAndSeeItGo) {
  std::string c = dir_.at("c");
  test::make_dir(c);
  test::write_file(c + "/OTHER", std::string(600, 'o'));  // 2 units
  setenv("PAKO_DRIVE_C", c.c_str(), 1);
  setenv("PAKO_DRIVE_C_SIZE", "2M", 1);
  drive_reset();
  auto walked = [] { return folder_used(*drive_get(3)); };
  const uint32_t CHUNK = 65536;
  std::string data = test::make_bytes(32 * CHUNK, 3);
  uint32_t stored = 0;
  temp_file t;
  ASSERT_EQ(temp_create("C:\\BIG", &t), 0);
  for (int i = 0; i < 31; i++)
    ASSERT_EQ(file_write(t.fd, data.data() + i * CHUNK, CHUNK, &stored), 0) << i;
  // 2M less OTHER's 1024 bytes: the 32nd chunk stores all but 1024.
  EXPECT_EQ(file_write(t.fd, data.data() + 31 * CHUNK, CHUNK, &stored), -1);
  EXPECT_EQ(last_error(), ENOSPC);
  EXPECT_EQ(stored, CHUNK - 1024);
  EXPECT_EQ(kept_c(), walked());
  EXPECT_EQ(file_write(t.fd, data.data(), CHUNK, &stored), -1);  // still full
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(kept_c(), walked());
  // Room made by hand is found by the retry of the rest.
  ASSERT_EQ(unlink((c + "/OTHER").c_str()), 0);
  ASSERT_EQ(file_write(t.fd, data.data() + 32 * CHUNK - 1024, 1024, &stored), 0);
  file_identity made;
  ASSERT_EQ(temp_commit(&t, &made), 0);
  EXPECT_EQ(test::read_file(c + "/BIG"), data);
  EXPECT_EQ(kept_c(), 2 * 1024 * 1024);
  EXPECT_EQ(kept_c(), walked());

  ASSERT_EQ(unlink((c + "/BIG").c_str()), 0);
  folder_forget(3);
  ASSERT_EQ(temp_create("C:\\GONE", &t), 0);
  ASSERT_EQ(file_write(t.fd, data.data(), CHUNK, &stored), 0);
  ASSERT_EQ(rename(c.c_str(), (c + ".aside").c_str()), 0);
  int failed_at = -1;
  for (int i = 1; i <= 17 && failed_at < 0; i++)
    if (file_write(t.fd, data.data(), CHUNK, &stored) != 0) failed_at = i;
  EXPECT_GE(failed_at, 1);
  EXPECT_EQ(last_error(), EIO);
  ASSERT_EQ(rename((c + ".aside").c_str(), c.c_str()), 0);
  temp_discard(&t);
  EXPECT_EQ(kept_c(), walked());
  EXPECT_EQ(kept_c(), 0);
  unsetenv("PAKO_DRIVE_C");
  unsetenv("PAKO_DRIVE_C_SIZE");
}

TEST(TemporaryName, OnlyTheCopiesOwnForm) {
  for (const char* yes : {".pako-1-1", ".pako-123456-42"})
    EXPECT_TRUE(is_temporary_name(yes)) << yes;
  for (const char* no : {".pako-", ".pako-1", ".pako-1-", ".pako--1", ".pako-x-1", ".pako-1-1x",
                         "pako-1-1", ".PAKO-1-1", ".pako-1-1.dat"})
    EXPECT_FALSE(is_temporary_name(no)) << no;
}

// A copy under way is a hidden temporary; the destination, and every other
// name of its file, keep what they held until the rename replaces the entry.
TEST_F(Files, CopyTakesTheNameOnlyAtTheEnd) {
  test::write_file(b_ + "/DEST", "older");
  chmod((b_ + "/DEST").c_str(), 0640);
  ASSERT_EQ(link((b_ + "/DEST").c_str(), dir_.at("other-name").c_str()), 0);
  temp_file t;
  ASSERT_EQ(temp_create("B:DEST", &t), 0);
  EXPECT_TRUE(is_temporary_name(t.name)) << t.name;
  std::string data = test::make_bytes(5000, 3);
  uint32_t stored;
  ASSERT_EQ(file_write(t.fd, data.data(), 5000, &stored), 0);
  EXPECT_EQ(test::read_file(b_ + "/DEST"), "older");
  EXPECT_EQ(test::read_file(b_ + "/" + t.name), data);
  // Another run's sweep sees it in use.
  int dirfd = open(b_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_FALSE(temporary_remove_left_over(dirfd, t.name));
  file_identity made;
  ASSERT_EQ(temp_commit(&t, &made), 0);
  EXPECT_EQ(test::read_file(b_ + "/DEST"), data);
  EXPECT_EQ(test::read_file(dir_.at("other-name")), "older");
  EXPECT_EQ(mode_of(b_ + "/DEST"), 0640u) << "the replaced file's mode";
  EXPECT_EQ(test::list_dir(b_), std::vector<std::string>{"DEST"});
  // What the run notes of its copy: the file, its size and time (the
  // rename may touch the ctime).
  file_identity now;
  ASSERT_EQ(path_identify("B:DEST", &now), 0);
  EXPECT_TRUE(same_file(now, made));
  EXPECT_EQ(now.size, 5000);
  EXPECT_EQ(now.mtime.tv_nsec, made.mtime.tv_nsec);
  // Unlocked, as a killed run leaves it: a left-over.
  test::write_file(b_ + "/.pako-7-7", "half");
  EXPECT_TRUE(temporary_remove_left_over(dirfd, ".pako-7-7"));
  EXPECT_FALSE(test::file_exists(b_ + "/.pako-7-7"));
  close(dirfd);
}

// A commit that fails on the way leaves the destination as it was and no
// temporary behind.
TEST_F(Files, FailedCommitLeavesTheOlderFile) {
  const struct {
    const char* what;
    void (*install)();
  } faults[] = {
      {"fsync", [] { sys.fsync = [](int) { errno = EIO; return -1; }; }},
      {"renameat", [] {
         sys.renameat = [](int, const char*, int, const char*) { errno = EIO; return -1; };
       }},
  };
  for (auto& f : faults) {
    test::write_file(b_ + "/DEST", "older");
    temp_file t;
    ASSERT_EQ(temp_create("B:DEST", &t), 0) << last_error();
    uint32_t stored;
    ASSERT_EQ(file_write(t.fd, "newer", 5, &stored), 0);
    sys_table saved = sys;
    f.install();
    file_identity made;
    EXPECT_EQ(temp_commit(&t, &made), -1) << f.what;
    sys = saved;
    EXPECT_EQ(test::read_file(b_ + "/DEST"), "older") << f.what;
    EXPECT_EQ(test::list_dir(b_), std::vector<std::string>{"DEST"}) << f.what;
  }
  // A destination that turned read-only meanwhile is not replaced.
  temp_file t;
  ASSERT_EQ(temp_create("B:DEST", &t), 0);
  chmod((b_ + "/DEST").c_str(), 0444);
  file_identity made;
  EXPECT_EQ(temp_commit(&t, &made), -1);
  EXPECT_EQ(test::read_file(b_ + "/DEST"), "older");
  EXPECT_EQ(test::list_dir(b_), std::vector<std::string>{"DEST"});
  chmod((b_ + "/DEST").c_str(), 0644);
}

// /M's deletion and the wipe's, on what a file has become.
TEST_F(Files, DeletionsThatLookFirst) {
  test::write_file(b_ + "/SRC", "source");
  file_identity opened;
  ASSERT_EQ(path_identify("B:SRC", &opened), 0);
  // Replaced by another file under the same name: kept.
  test::write_file(b_ + "/NEW", "source");
  ASSERT_EQ(rename((b_ + "/NEW").c_str(), (b_ + "/SRC").c_str()), 0);
  EXPECT_EQ(path_delete_unchanged("B:SRC", opened), -1);
  EXPECT_EQ(last_error(), ESTALE);
  ASSERT_EQ(path_identify("B:SRC", &opened), 0);
  EXPECT_EQ(path_delete_unchanged("B:SRC", opened), 0);
  EXPECT_FALSE(test::file_exists(b_ + "/SRC"));

  // A read-only file with another name: never made writable, its name goes.
  std::string host = dir_.at("host");
  test::write_file(host, "host");
  chmod(host.c_str(), 0444);
  ASSERT_EQ(link(host.c_str(), (b_ + "/LINK").c_str()), 0);
  int dir = open(b_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(entry_make_writable(dir, "LINK"), EMLINK);
  EXPECT_EQ(mode_of(host), 0444u);
  ASSERT_EQ(entry_delete_link(dir, "LINK"), 0);
  EXPECT_EQ(test::read_file(host), "host");
  EXPECT_EQ(mode_of(host), 0444u);
  EXPECT_EQ(entry_delete_link(dir, "LINK"), ENOENT);
  test::write_file(b_ + "/ONE", "one");
  EXPECT_EQ(entry_delete_link(dir, "ONE"), EMLINK) << "a single name is no link";
  close(dir);
  chmod(host.c_str(), 0644);
}

}  // namespace
}  // namespace pako::platform
