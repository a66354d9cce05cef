// One run per drive: a second run on a drive that a run is using (another
// terminal, a cron job) ends at once, before it writes anything, and says
// which process has the drive.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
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

// What a scheme of lock files in a shared directory would name (a hash of
// the key): the drive's place, the folder volume, its file system.
std::string lock_file_name(const std::string& key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[64];
  snprintf(name, sizeof name, "pako-%016llx.lock", static_cast<unsigned long long>(h));
  return name;
}

// Nothing another user leaves in a shared directory stops a run, nor
// anything that user holds there: a symbolic link, a FIFO and a plain file
// held locked with a forged pid, each under a name a lock file for that
// drive, its folder or its file system would take, in a place every user
// may write (PAKO_LOCK_DIR, once the one place of such files), and records
// of temporaries for the run's coming pid. The run goes on as if nothing
// were there, and leaves all of it as it found it.
TEST(DriveLock, NothingAnotherUserLeavesAboutStopsARun) {
  if (!can_act_as_other()) GTEST_SKIP() << "needs root and setpriv: acts as another user";
  tree t;
  chmod(t.dir.path.c_str(), 0755);
  const std::string shared = t.dir.at("shared");
  make_dir(shared);
  chmod(shared.c_str(), 01777);
  char real[PATH_MAX];
  ASSERT_NE(realpath(t.vol.c_str(), real), nullptr);
  struct stat vol;
  ASSERT_EQ(stat(t.vol.c_str(), &vol), 0);
  const std::string dev = std::to_string(vol.st_dev);
  const std::string drive = shared + "/" + lock_file_name(std::string("dir:") + real);
  const std::string folder =
      shared + "/" + lock_file_name("folder:" + dev + ":" + std::to_string(vol.st_ino));
  const std::string fs = shared + "/" + lock_file_name("fs:" + dev);
  const std::string plant =
      "ln -s /etc/passwd " + drive + " && mkfifo " + folder + " && echo 1 > " + fs +
      " && for p in $(seq $(($(cat /proc/sys/kernel/ns_last_pid) + 1)) "
      "$(($(cat /proc/sys/kernel/ns_last_pid) + 200))); do for k in 0 1 2; do "
      ": > " + shared + "/pako-temps-$p-$k; done; done && exec /usr/bin/python3 -I -c \""
      "import fcntl, os, time; fd = os.open('" + fs + "', os.O_RDONLY); "
      "fcntl.flock(fd, fcntl.LOCK_EX); time.sleep(60)\"";
  run_options as_other;
  as_other.program = "/usr/bin/setpriv";
  as_other.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", plant};
  running holder;
  session_start(&holder.s, as_other);
  for (double end = now_seconds() + 10; now_seconds() < end && !file_exists(fs); usleep(10000)) {
  }
  const std::string pid = std::to_string(holder.s.pid);
  for (double end = now_seconds() + 10;
       now_seconds() < end && read_file("/proc/locks").find(" " + pid + " ") == std::string::npos;
       usleep(10000)) {
  }
  const std::vector<std::string> planted = list_dir(shared);
  ASSERT_GT(planted.size(), 3u);
  run_options o = t.options({"z", "A:"});
  o.env.push_back({"PAKO_LOCK_DIR", shared});
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("in use"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(t.vol + "/z"), "the second run's file");
  EXPECT_EQ(list_dir(shared), planted);
  kill(holder.s.pid, SIGKILL);
}

// A run that holds the volume's own lock is told by its pid as the system
// knows it, whoever it is: another user's process that holds the volume's
// directory locked (flock) stops the run at start-up, before anything is
// written, and once it lets go the run goes on.
TEST(DriveLock, AVolumeHeldByAnotherProcessIsToldByItsPid) {
  tree t;
  // One process that takes the lock and keeps it (flock(1) would hand it
  // to a child as well).
  run_options hold;
  hold.program = "/usr/bin/python3";
  hold.args = {"-I", "-c",
               "import fcntl, os, time\n"
               "fd = os.open('" + t.vol + "', os.O_RDONLY)\n"
               "fcntl.flock(fd, fcntl.LOCK_EX)\n"
               "time.sleep(60)\n"};
  if (can_act_as_other()) {
    chmod(t.dir.path.c_str(), 0755);
    hold.args.insert(hold.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/usr/bin/python3"});
    hold.program = "/usr/bin/setpriv";
  }
  running holder;
  session_start(&holder.s, hold);
  // Its lock is in the system's table once taken.
  const std::string pid = std::to_string(holder.s.pid);
  for (double end = now_seconds() + 10;
       now_seconds() < end && read_file("/proc/locks").find(" " + pid + " ") == std::string::npos;
       usleep(10000)) {
  }
  run_result r = run_program(t.options({"/W", "z", "A:"}));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("Drive A: is in use by another PAKO run (pid " + pid + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{});
  kill(holder.s.pid, SIGKILL);
  session_finish(&holder.s);
  r = run_program(t.options({"z", "A:"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(t.vol + "/z"), "the second run's file");
}

}  // namespace
}  // namespace pako::test
