#include "platform/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/volume.h"
#include "platform/drives.h"
#include "platform/error.h"
#include "platform/fault.h"
#include "support/harness.h"

namespace pako::platform {
namespace {

// Drive A: a folder volume; everything else on the host.
class Log : public testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.at("a");
    test::make_dir(a_);
    setenv("PAKO_DRIVE_A", a_.c_str(), 1);
    setenv("PAKO_DRIVE_A_SIZE", "1440K", 1);
    volumes_reset();
  }
  void TearDown() override {
    fault_clear();
    unsetenv("PAKO_DRIVE_A");
    unsetenv("PAKO_DRIVE_A_SIZE");
    volumes_reset();
  }
  test::temp_dir dir_;
  std::string a_;
};

TEST_F(Log, OnlyAPlainFileOrDevNullIsTaken) {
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
    int rc = log_open(c.name.c_str(), &h);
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

TEST_F(Log, WritesGoOnOverInterruptionsAndReportWhatStopsThem) {
  std::string path = dir_.at("run.log");
  int h;
  ASSERT_EQ(log_open(path.c_str(), &h), 0);
  ASSERT_TRUE(fault_install("write@1=EINTR"));
  EXPECT_EQ(log_write(h, "first\n", 6), 0);
  ASSERT_TRUE(fault_install("write=ENOSPC"));
  EXPECT_EQ(log_write(h, "second\n", 7), ENOSPC);
  ASSERT_TRUE(fault_install("fsync=EIO"));
  EXPECT_EQ(log_sync(h), EIO);
  fault_clear();
  EXPECT_EQ(test::read_file(path), "first\n");

  int null;
  ASSERT_EQ(log_open("/dev/null", &null), 0);
  ASSERT_TRUE(fault_install("fsync=EIO"));
  EXPECT_EQ(log_sync(null), 0);  // nothing to flush: fsync is not asked
  fault_clear();

  file_id log{}, again{};
  EXPECT_EQ(handle_id(h, &log), 0);
  int other = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(handle_id(other, &again), 0);
  EXPECT_TRUE(log.dev == again.dev && log.ino == again.ino);
  EXPECT_NE(handle_id(-1, &again), 0);
  close(other);
  close(null);
  close(h);
}

}  // namespace
}  // namespace pako::platform
