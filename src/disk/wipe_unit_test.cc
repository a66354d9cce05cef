// The wipe's failures, made to happen through the system-call table, and
// the current drive and directories it leaves behind.
#include "disk/wipe.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "place/probe.h"
#include "platform/drives.h"
#include "platform/fault.h"
#include "support/harness.h"

namespace pako::disk {
namespace {

using test::make_dir;
using test::write_file;

struct WipeUnit : ::testing::Test {
  test::temp_dir dir;
  std::string vol = dir.at("vol");
  void SetUp() override {
    make_dir(vol);
    setenv("PAKO_DRIVE_A", vol.c_str(), 1);
    setenv("PAKO_DRIVE_A_SIZE", "1440K", 1);
    platform::drive_reset();
    place::target.target_drive = 'A';
  }
  void TearDown() override {
    platform::fault_clear();
    unsetenv("PAKO_DRIVE_A");
    unsetenv("PAKO_DRIVE_A_SIZE");
    platform::drive_reset();
  }
};

// Console output goes to stdout; the death test matches stderr.
void wipe_with_faults(const char* rules) {
  fflush(stdout);
  dup2(2, 1);
  if (!platform::fault_install(rules)) _exit(125);
  wipe_diskette();
  _exit(0);
}

TEST_F(WipeUnit, EachFailureHasItsMessage) {
  struct fault_case {
    const char* setup;  // "file", "readonly", "dir", "subfile", "badsize"
    const char* rules;
    const char* message;
  };
  // Allocations of a level: its list, then one copy per name ("." first).
  // The volume's directory (vol) is opened first to make the root current;
  // SUB is first opened to enter it. Once SUB/F is deleted, the next open
  // of vol is the step back up from SUB.
  const fault_case cases[] = {
      {"badsize", "", "Error setting disk to diskette\n"},
      {"dir", "openat:vol@1=EIO", "Error setting path to root\n"},
      {"dir", "openat:SUB@1=EIO", "Error changing path!\n"},
      {"subfile", "openat:vol@1=EIO^unlinkat:F", "cannot change path\n"},
      {"file", "malloc@1=ENOMEM", "Error allocating memory\n"},
      {"file", "malloc@2=ENOMEM", "Error allocating memory\n"},
      {"file", "malloc@3=ENOMEM", "Error allocating memory!f\n"},
      {"file", "getcwd=EIO", "Error learning path\n\n"},
      {"file", "chdir=EIO", "Error resetting path\n"},
      {"file", "unlinkat=EIO", "Cannot delete file after R/W\n"},
      {"readonly", "fchmod=EIO", "Cannot set file writeable\n"},
      {"dir", "unlinkat=EIO", "Just cannot remove dir\n"},
  };
  for (const fault_case& c : cases) {
    test::remove_tree(vol);
    make_dir(vol);
    std::string what = c.setup;
    // A drive whose size is no size cannot be made current.
    setenv("PAKO_DRIVE_A_SIZE", what == "badsize" ? "bogus" : "1440K", 1);
    platform::drive_reset();
    if (what == "file") write_file(vol + "/X", "x");
    if (what == "readonly") {
      write_file(vol + "/X", "x");
      chmod((vol + "/X").c_str(), 0444);
    }
    if (what == "dir" || what == "subfile") make_dir(vol + "/SUB");
    if (what == "subfile") write_file(vol + "/SUB/F", "f");
    std::string expected = std::string("Deleting all files on A:\n") + c.message;
    EXPECT_EXIT(wipe_with_faults(c.rules), ::testing::ExitedWithCode(2),
                "^" + expected + "$")
        << c.rules;
  }
}

TEST_F(WipeUnit, PutsTheDrivesBackAndLeavesTheTargetAtItsRoot) {
  make_dir(vol + "/SUB");
  make_dir(vol + "/SUB/IN");
  write_file(vol + "/SUB/IN/f", "f");
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  // The target's own current directory sits in what the wipe removes.
  ASSERT_EQ(platform::DosSetCurrentDir("A:\\SUB\\IN"), 0u);

  testing::internal::CaptureStdout();
  wipe_diskette();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Deleting all files on A:\n");

  EXPECT_EQ(test::list_dir(vol), std::vector<std::string>{});
  uint32_t disk = 99, logical = 0;
  ASSERT_EQ(platform::DosQueryCurrentDisk(&disk, &logical), 0u);
  EXPECT_EQ(disk, platform::HOST_DRIVE);
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, before);
  char a_dir[256];
  uint32_t len = sizeof a_dir;
  ASSERT_EQ(platform::DosQueryCurrentDir(1, a_dir, &len), 0u);
  EXPECT_STREQ(a_dir, "");
}

}  // namespace
}  // namespace pako::disk
