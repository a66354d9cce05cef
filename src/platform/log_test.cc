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
#include "platform/error.h"
#include "platform/fault.h"
#include "support/harness.h"

namespace pako::platform {
namespace {

class Log : public testing::Test {
 protected:
  void TearDown() override { fault_clear(); }
  test::temp_dir dir_;
};

TEST_F(Log, WritesGoOnOverInterruptionsAndReportWhatStopsThem) {
  std::string path = dir_.at("run.log");
  int h;
  ASSERT_EQ(log_open_at(AT_FDCWD, path.c_str(), &h), 0);
  ASSERT_TRUE(fault_install("write@1=EINTR"));
  EXPECT_EQ(log_write(h, "first\n", 6), 0);
  ASSERT_TRUE(fault_install("write=ENOSPC"));
  EXPECT_EQ(log_write(h, "second\n", 7), ENOSPC);
  ASSERT_TRUE(fault_install("fsync=EIO"));
  EXPECT_EQ(log_sync(h), EIO);
  fault_clear();
  EXPECT_EQ(test::read_file(path), "first\n");

  int null;
  ASSERT_EQ(log_open_at(AT_FDCWD, "/dev/null", &null), 0);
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
