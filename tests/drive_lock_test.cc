// One run per drive: a second run on a drive that a run is using (another
// terminal, a cron job) ends at once, before it writes anything, and says
// which process has the drive.
#include <signal.h>
#include <sys/wait.h>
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
  // No lock left but the shared one of the folders' file system, which stays
  // unlocked for the next run: the drive's and the folder's files are gone.
  EXPECT_EQ(list_dir(test_lock_dir()).size(), 1u) << "no exclusive lock file left";
  run_result r = run_program(t.options({"z", "A:"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(t.vol + "/z"), "the second run's file");
}

// Ended, without reaping it (session_finish does that).
bool has_ended(const session& s) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == s.pid;
}

// Two runs started at the same moment, each of which stays on the drive
// (at its prompt) once it has it: one has the drive, the other ends without
// touching it, whichever wins.
TEST(DriveLock, TwoRunsStartedTogetherNeverShareTheDrive) {
  for (int round = 0; round < 5; round++) {
    tree t;
    write_file(t.dir.at("c"), make_bytes(1024000, 3));
    write_file(t.dir.at("d"), make_bytes(1024000, 4));
    session runs[2];
    session_start(&runs[0], t.options({"/P", "a", "b", "A:"}));
    session_start(&runs[1], t.options({"/P", "c", "d", "A:"}));
    int lost = -1;
    for (double end = now_seconds() + 20; lost < 0 && now_seconds() < end; usleep(1000))
      for (int i = 0; i < 2 && lost < 0; i++)
        if (has_ended(runs[i])) lost = i;
    ASSERT_GE(lost, 0) << "neither run ended";
    session& winner = runs[1 - lost];
    EXPECT_EQ(session_finish(&runs[lost]), 2) << runs[lost].out;
    EXPECT_NE(runs[lost].out.find("Drive A: is in use by another PAKO run (pid " +
                                  std::to_string(winner.pid) + ")\n"),
              std::string::npos)
        << runs[lost].out;
    ASSERT_TRUE(session_expect(&winner, "any other key to continue\n")) << winner.out;
    EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{lost == 1 ? "b" : "d"});
    kill(winner.pid, SIGKILL);
    session_finish(&winner);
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

// A PAKO_LOCK_DIR that cannot hold the lock ends the run at once, naming
// the variable; the log named on the command line is not opened yet. An
// empty one counts as unset.
TEST(DriveLock, ALockDirThatCannotBeUsedEndsTheRunNamingTheVariable) {
  tree t;
  make_dir(t.dir.at("locks"));  // there, but relative to this run alone
  write_file(t.dir.at("plain"), "not a directory");
  const std::string missing = t.dir.at("missing");
  const struct {
    std::string value, message;
  } cases[] = {
      {"locks", "PAKO_LOCK_DIR must be an absolute path, not locks"},
      {missing, "PAKO_LOCK_DIR " + missing + ": No such file or directory"},
      {t.dir.at("plain"), "PAKO_LOCK_DIR " + t.dir.at("plain") + ": Not a directory"},
      {"", ""},
  };
  for (const auto& c : cases) {
    run_options o = t.options({"/L", t.log, "z", "A:"});
    o.env.push_back({"PAKO_LOCK_DIR", c.value});
    run_result r = run_program(o);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(read_file(t.vol + "/z"), "the second run's file");
      continue;
    }
    EXPECT_EQ(r.status, 2) << c.value << ": " << r.out;
    EXPECT_NE(r.out.find("Drive A: cannot be locked against a second run: " + c.message + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{});
    EXPECT_FALSE(file_exists(t.log)) << c.value;
  }
}

}  // namespace
}  // namespace pako::test
