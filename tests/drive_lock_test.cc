// One run per drive: a second run on a drive that a run is using (another
// terminal, a cron job) ends at once, before it writes anything, and says
// which process has the drive.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/session.h"

namespace pako::test {
namespace {

// Drive A: a 1440K folder volume; two files of 1000K, so a /P run stops at
// the prompt for the second volume with the first file copied.
struct tree {
  temp_dir dir;
  std::string vol = dir.at("vol");
  std::string log = dir.at("run.log");
  tree() {
    make_dir(vol);
    write_file(dir.at("a"), make_bytes(1024000, 1));
    write_file(dir.at("b"), make_bytes(1024000, 2));
    write_file(dir.at("z"), "the second run's file");
  }
  run_options options(std::vector<std::string> args) const {
    run_options o;
    o.args = std::move(args);
    o.env = {{"PAKO_DRIVE_A", vol}, {"PAKO_DRIVE_A_SIZE", "1440K"},
             {"PAKO_DRIVE_B", dir.at("link")}, {"PAKO_DRIVE_B_SIZE", "1440K"}};
    o.cwd = dir.path;
    o.timeout_seconds = 20;
    return o;
  }
};

TEST(DriveLock, ASecondRunOnTheDriveIsRefusedBeforeItWritesAnything) {
  tree t;
  ASSERT_EQ(symlink(t.vol.c_str(), t.dir.at("link").c_str()), 0);
  session first;
  session_start(&first, t.options({"/P", "/L", t.log, "a", "b", "A:"}));
  ASSERT_TRUE(session_expect(&first, "any other key to continue\n")) << first.out;
  const std::string log_so_far = read_file(t.log);
  const std::vector<std::string> volume = list_dir(t.vol);
  ASSERT_EQ(volume.size(), 1u);

  // The same drive by its letter, and by another letter for a link to its
  // directory; a second run with /W and the first run's log name too.
  for (const char* letter : {"A:", "B:"}) {
    run_result r = run_program(t.options({"/W", "/L", t.log, "z", letter}));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(std::string("Drive ") + letter + " is in use by another PAKO run (pid " +
                         std::to_string(first.pid) + ")\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("bytes in"), std::string::npos) << r.out;
  }
  EXPECT_EQ(list_dir(t.vol), volume);        // not wiped, nothing added
  EXPECT_EQ(read_file(t.log), log_so_far);   // the log not emptied

  // The first run goes on undisturbed; once it has ended the drive is free.
  rename(t.vol.c_str(), t.dir.at("vol1").c_str());
  make_dir(t.vol);
  session_send(&first, "x");
  EXPECT_EQ(session_finish(&first), 0) << first.out;
  EXPECT_EQ(list_dir(test_lock_dir()), std::vector<std::string>{});  // no file left
  run_result r = run_program(t.options({"z", "A:"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(t.vol + "/z"), "the second run's file");
}

// Two runs started at the same moment: one has the drive, the other ends
// without touching it, whichever wins.
TEST(DriveLock, TwoRunsStartedTogetherNeverShareTheDrive) {
  for (int round = 0; round < 5; round++) {
    tree t;
    write_file(t.dir.at("y"), make_bytes(300000, 3));
    session one, two;
    session_start(&one, t.options({"y", "A:"}));
    session_start(&two, t.options({"z", "A:"}));
    int a = session_finish(&one), b = session_finish(&two);
    ASSERT_TRUE((a == 0 && b == 2) || (a == 2 && b == 0))
        << "statuses " << a << " and " << b << "\n" << one.out << two.out;
    const session& lost = a == 2 ? one : two;
    EXPECT_NE(lost.out.find("is in use by another PAKO run"), std::string::npos) << lost.out;
    EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{a == 0 ? "y" : "z"});
  }
}

// A run killed outright holds the drive no longer.
TEST(DriveLock, AKilledRunLeavesTheDriveFree) {
  tree t;
  session first;
  session_start(&first, t.options({"/P", "a", "b", "A:"}));
  ASSERT_TRUE(session_expect(&first, "any other key to continue\n")) << first.out;
  kill(first.pid, SIGKILL);
  EXPECT_EQ(session_finish(&first), 128 + SIGKILL);
  run_result r = run_program(t.options({"z", "A:"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(t.vol + "/z"), "the second run's file");
}

}  // namespace
}  // namespace pako::test
