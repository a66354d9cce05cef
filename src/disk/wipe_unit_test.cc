// The wipe's failures, made to happen through the system-call table, and
// that it changes no current directory.
#include "disk/wipe.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/file_table.h"
#include "gtest/gtest.h"
#include "platform/fault.h"
#include "support/harness.h"
#include "volume/drives.h"
#include "volume/keep.h"

namespace pako::disk {
namespace {

using test::make_dir;
using test::write_file;

// A run with nothing still to copy: the wipe keeps nothing for it.
struct WipeUnit : ::testing::Test {
  test::temp_dir dir;
  std::string vol = dir.at("vol");
  base::file_table table;
  volume::drives drives;
  volume::keep keep{table, drives};
  void SetUp() override { make_dir(vol); }
  void TearDown() override { platform::fault_clear(); }

  // Console output goes to stdout; the death test matches stderr.
  void wipe_with_faults(const char* root, const char* rules) {
    fflush(stdout);
    dup2(2, 1);
    if (!platform::fault_install(rules)) _exit(125);
    wipe_diskette({'A', open(root, O_RDONLY | O_DIRECTORY), false}, keep);
    _exit(0);
  }
};

TEST_F(WipeUnit, EachFailureHasItsMessage) {
  struct fault_case {
    const char* setup;  // "noroot", "file", "readonly", "dir"
    const char* rules;
    const char* message;
  };
  // The root is opened (by the caller) and walked twice: once for what the
  // run needs, once to delete. SUB is first opened to look into it, a
  // second time to wipe it. The message, then (where a call failed) the
  // entry and the system's reason.
  const fault_case cases[] = {
      {"noroot", "", "Error setting path to root\n"},
      {"dir", "openat:.@1=EIO", "Error setting path to root\nA:\\\\: Input/output error\n"},
      {"dir", "openat:SUB@2=EIO", "Error changing path!\nA:\\\\SUB: Input/output error\n"},
      {"file", "unlinkat=EIO", "Cannot delete file after R/W\nA:\\\\X: Input/output error\n"},
      {"readonly", "fchmod=EIO", "Cannot set file writeable\nA:\\\\X: Input/output error\n"},
      {"dir", "unlinkat=EIO", "Just cannot remove dir\nA:\\\\SUB: Input/output error\n"},
  };
  for (const fault_case& c : cases) {
    test::remove_tree(vol);
    make_dir(vol);
    std::string what = c.setup;
    if (what == "file") write_file(vol + "/X", "x");
    if (what == "readonly") {
      write_file(vol + "/X", "x");
      chmod((vol + "/X").c_str(), 0444);
    }
    if (what == "dir") make_dir(vol + "/SUB");
    std::string expected = std::string("Deleting all files on A:\n") + c.message;
    std::string root = what == "noroot" ? vol + "/none" : vol;
    EXPECT_EXIT(wipe_with_faults(root.c_str(), c.rules), ::testing::ExitedWithCode(2),
                "^" + expected + "$")
        << c.rules;
  }
}

// A chain far deeper than the descriptors a process may hold, every level
// with a dot name and a read-only file; the host's cwd stays where it was.
TEST_F(WipeUnit, EmptiesADeepTreeAndLeavesTheCwdAlone) {
  int fd = open(vol.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 1100 && fd >= 0; i++) {
    mkdirat(fd, "d", 0755);
    close(openat(fd, ".dot", O_WRONLY | O_CREAT, 0444));
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  rlimit saved, low;
  getrlimit(RLIMIT_NOFILE, &saved);
  low = saved;
  low.rlim_cur = 64;
  setrlimit(RLIMIT_NOFILE, &low);
  int root = open(vol.c_str(), O_RDONLY | O_DIRECTORY);
  testing::internal::CaptureStdout();
  wipe_diskette({'A', root, false}, keep);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Deleting all files on A:\n");
  close(root);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(test::list_dir(vol), std::vector<std::string>{});
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, before);
}

}  // namespace
}  // namespace pako::disk
