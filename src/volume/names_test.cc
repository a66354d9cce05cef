// Names on drives: files reached by name, the rules for replacing and
// deleting them, nothing followed.
#include "volume/names.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "support/fake_volume.h"
#include "support/harness.h"
#include "volume/kinds.h"

namespace pako::volume {
namespace {

using namespace platform;

// Drive A: a folder volume of 4 units, drive B: a mounted volume.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.at("a");
    b_ = dir_.at("b");
    test::make_dir(a_);
    test::make_dir(b_);
    drives_.map('A', make_folder_volume(a_, 2048));
    test::map_fake(drives_, 'B', b_);
  }
  void TearDown() override { sys = sys_real(); }
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  int file_create(const char* name, int* h) { return name_create(drives_, name, h); }
  int file_open_read(const char* name, int* h) { return name_open_read(drives_, name, h); }
  int path_delete(const char* name) { return name_delete(drives_, name); }
  test::temp_dir dir_;
  std::string a_, b_;
  drives drives_;
};

// Writes at most 3 bytes per call, as a slow device might.
ssize_t short_write(int fd, const void* buf, size_t n) {
  return sys_real().write(fd, buf, n < 3 ? n : 3);
}

TEST_F(Files, WriteGoesOnOverShortWrites) {
  sys.write = short_write;
  int h;
  ASSERT_EQ(file_create("B:X", &h), 0);
  uint32_t stored;
  EXPECT_EQ(file_write(h, "0123456789", 10, &stored), 0);
  EXPECT_EQ(stored, 10u);
  file_close(h);
  EXPECT_EQ(test::read_file(b_ + "/X"), "0123456789");
}

TEST_F(Files, ReadLengthAndEnd) {
  test::write_file(b_ + "/R", "hello");
  int h;
  ASSERT_EQ(file_open_read("B:R", &h), 0);
  int64_t length = 0;
  EXPECT_EQ(file_length(h, &length), 0);
  EXPECT_EQ(length, 5);
  char buf[16];
  uint32_t got = 0;
  EXPECT_EQ(file_read(h, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(file_read(h, buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
  file_close(h);

  // A directory is refused; a fifo opens at once but has no length.
  EXPECT_EQ(file_open_read(b_.c_str(), &h), EISDIR);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(file_open_read("B:\\", &h), EISDIR);
  std::string fifo = b_ + "/FIFO";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(file_open_read(fifo.c_str(), &h), 0);
  EXPECT_EQ(file_length(h, &length), EINVAL);
  EXPECT_EQ(file_read(h, buf, sizeof buf, &got), 0);  // no writer: no hang
  EXPECT_EQ(got, 0u);
  file_close(h);
  EXPECT_EQ(file_open_read("B:NONE", &h), ENOENT);
  EXPECT_EQ(file_length(-1, &length), EBADF);
}

TEST_F(Files, ReadOnlyRefusedEvenAsRootUntilMadeWritable) {
  for (const std::string& name : {std::string("A:RO"), b_ + "/RO"}) {
    std::string path = name[0] == 'A' ? a_ + "/RO" : name;
    test::write_file(path, "keep");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    int h;
    EXPECT_EQ(file_create(name.c_str(), &h), EACCES) << name;
    EXPECT_EQ(path_delete(name.c_str()), EACCES) << name;
    EXPECT_EQ(test::read_file(path), "keep");

    int dir = open(path.substr(0, path.size() - 3).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(entry_make_writable(dir, "RO"), 0) << name;
    close(dir);
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_EQ(file_create(name.c_str(), &h), 0) << name;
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
  int h;
  EXPECT_NE(file_create("A:L", &h), 0);
  EXPECT_NE(file_open_read("A:L", &h), 0);
  int dir = open(a_.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(entry_make_writable(dir, "L"), ELOOP);
  EXPECT_EQ(mode_of(outside), 0444u);
  EXPECT_EQ(path_delete("A:L"), 0);  // the link goes, its target stays
  EXPECT_EQ(test::read_file(outside), "secret");
  EXPECT_FALSE(test::file_exists(a_ + "/L"));

  // Directories are not files to create or delete.
  test::make_dir(a_ + "/D");
  EXPECT_EQ(file_create("A:D", &h), EACCES);
  EXPECT_EQ(path_delete("A:D"), EISDIR);
  EXPECT_EQ(entry_delete(dir, "D"), EISDIR);
  EXPECT_EQ(entry_remove_dir(dir, "D"), 0);
  close(dir);
}

// /M's deletion and the wipe's, on what a file has become.
TEST_F(Files, DeletionsThatLookFirst) {
  test::write_file(b_ + "/SRC", "source");
  file_identity opened;
  ASSERT_EQ(name_identify(drives_, "B:SRC", &opened), 0);
  // Replaced by another file under the same name: kept.
  test::write_file(b_ + "/NEW", "source");
  ASSERT_EQ(rename((b_ + "/NEW").c_str(), (b_ + "/SRC").c_str()), 0);
  EXPECT_EQ(name_delete_unchanged(drives_, "B:SRC", opened), ESTALE);
  ASSERT_EQ(name_identify(drives_, "B:SRC", &opened), 0);
  EXPECT_EQ(name_delete_unchanged(drives_, "B:SRC", opened), 0);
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

TEST_F(Files, OnlyAPlainFileOrDevNullIsTheLog) {
  test::write_file(dir_.at("old"), "old contents");
  test::write_file(dir_.at("ro"), "keep");
  ASSERT_EQ(chmod(dir_.at("ro").c_str(), 0444), 0);
  test::write_file(dir_.at("target"), "keep");
  ASSERT_EQ(symlink(dir_.at("target").c_str(), dir_.at("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.at("fifo").c_str(), 0644), 0);  // nobody reads it
  test::make_dir(dir_.at("dir"));
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir_.at("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  test::write_file(a_ + "/LOG", "old");

  struct { std::string name; bool taken; std::string file; } cases[] = {
      {dir_.at("new"), true, dir_.at("new")},
      {dir_.at("old"), true, dir_.at("old")},  // emptied
      {"/dev/null", true, ""},
      {"A:\\LOG", true, a_ + "/LOG"},
      {dir_.at("ro"), false, dir_.at("ro")},  // refused also for root
      {dir_.at("link"), false, dir_.at("target")},
      {dir_.at("fifo"), false, ""},
      {dir_.at("dir"), false, ""},
      {sock_path, false, ""},
      {"/dev/full", false, ""},
      {"A:\\NONE\\LOG", false, ""},
      {"A:", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    int h;
    int rc = name_open_log(drives_, c.name.c_str(), &h);
    EXPECT_EQ(rc == 0, c.taken) << c.name;
    if (rc != 0) {
      EXPECT_EQ(h, -1) << c.name;
      if (!c.file.empty()) {
        EXPECT_EQ(test::read_file(c.file), "keep") << c.name;
      }
      continue;
    }
    EXPECT_EQ(fcntl(h, F_GETFL) & O_NONBLOCK, 0) << c.name;
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0) << c.name;
    EXPECT_EQ(log_write(h, "line\n", 5), 0) << c.name;
    EXPECT_EQ(log_sync(h), 0) << c.name;
    close(h);
    if (!c.file.empty()) {
      EXPECT_EQ(test::read_file(c.file), "line\n") << c.name;
    }
  }
  close(sock);
}

}  // namespace
}  // namespace pako::volume
