// The log as the record of a run: every line on file as soon as it is
// written (also when the run is killed), only a plain file or /dev/null
// taken, a failed write reported and the run not called a success, and the
// log never copied or moved as one of the sources.
#include <signal.h>
#include <sys/resource.h>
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

const char kContinue[] = "---- Continuing on new diskette.. ---- \n";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct tree {
  temp_dir dir;
  std::string vol = dir.at("vol");
  std::string log = dir.at("run.log");
  tree() { make_dir(vol); }
  // The log's line for the volume (of the default size).
  std::string medium() const {
    return "Diskette in drive A: the folder " + vol + ", 1474560 bytes\n";
  }
  run_options options(std::vector<std::string> args, const char* size = "1440K") const {
    run_options o;
    o.args = std::move(args);
    o.env = {{"PAKO_DRIVE_A", vol}, {"PAKO_DRIVE_A_SIZE", size}};
    o.cwd = dir.path;
    return o;
  }
};

// Killed outright on its second diskette: the log holds every line the
// run wrote, up to the file being copied (nothing waits in a buffer).
TEST(Logging, AKilledRunLeavesEveryLineSoFar) {
  tree t;
  for (const char* n : {"a", "b", "c"}) write_file(t.dir.at(n), make_bytes(1000000, n[0]));
  session s;
  session_start(&s, t.options({"/P", "/L", t.log, "a", "b", "c", "A:"}));
  ASSERT_TRUE(session_expect(&s, "any other key to continue\n")) << s.out;
  rename(t.vol.c_str(), t.dir.at("vol1").c_str());
  make_dir(t.vol);
  session_send(&s, "x");
  ASSERT_TRUE(session_expect(&s, "any other key to continue\n")) << s.out;
  kill(s.pid, SIGKILL);
  EXPECT_EQ(session_finish(&s), 128 + SIGKILL);
  // Equal sizes go by the later index first.
  EXPECT_EQ(read_file(t.log), std::string("3000000 bytes in 3 files.\n") + t.medium() +
                                  "c (1000000 bytes)\n" + kContinue + t.medium() +
                                  "b (1000000 bytes)\n");
}

// What cannot hold a log is refused before anything is copied, and no open
// waits for a reader; /dev/null takes the lines and drops them.
TEST(Logging, OnlyAPlainFileOrDevNullIsALog) {
  tree t;
  write_file(t.dir.at("a"), "data");
  std::string fifo = t.dir.at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string link = t.dir.at("link");
  ASSERT_EQ(symlink(t.log.c_str(), link.c_str()), 0);
  std::string read_only = t.dir.at("read-only.log");  // refused even to root
  write_file(read_only, "kept\n");
  chmod(read_only.c_str(), 0444);
  for (const std::string& name : {fifo, std::string("/dev/full"), link, t.dir.path, read_only}) {
    run_result r = run_program(t.options({"/L", name, "a", "A:"}));
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_NE(r.out.find("Log file " + name + " cannot be opened \n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("bytes in"), std::string::npos) << r.out;
    EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{}) << name;
  }
  EXPECT_FALSE(file_exists(t.log));  // not made through the link
  EXPECT_EQ(read_file(read_only), "kept\n");

  run_options o = t.options({"a", "A:"});
  o.env.push_back({"PAKOCMD", "L" + fifo});
  run_result r = run_program(o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("Log file cannot be opened\n"), std::string::npos) << r.out;

  r = run_program(t.options({"/L", "/dev/null", "a", "A:"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(t.vol + "/a"), "data");
}

// The log's name turns into a fifo between PAKO's look at it and its open
// (another program at work in the directory): what was opened is looked at
// again and refused.
TEST(Logging, ALogReplacedBeforeItsOpenIsLookedAtAgain) {
  tree t;
  write_file(t.log, "an earlier log\n");
  run_options o = t.options({"/L", t.log, "A:"});
  o.program = "pako_faulty";
  o.env.push_back({"PAKO_FAULTS", "openat:run.log@1=STOP"});
  running r;
  session_start(&r.s, o);
  ASSERT_TRUE(session_stopped(&r.s)) << r.s.out;
  ASSERT_EQ(unlink(t.log.c_str()), 0);
  ASSERT_EQ(mkfifo(t.log.c_str(), 0644), 0);
  kill(r.s.pid, SIGCONT);
  EXPECT_EQ(session_finish(&r.s), 2) << r.s.out;
  EXPECT_NE(r.s.out.find("Log file " + t.log + " cannot be opened \n"), std::string::npos)
      << r.s.out;
}

// The log's file fills up mid-run (here: the file size limit, as a full
// disk would): the failure is told once, every file is still copied, and
// the run ends with status 2 and a last line that the log is incomplete.
TEST(Logging, AFailedWriteIsToldOnceAndTheRunIsNoSuccess) {
  tree t;
  std::vector<std::string> names = {"f1", "f2", "f3", "f4"};
  for (auto& n : names) write_file(t.dir.at(n), make_bytes(40, n[1]));
  std::vector<std::string> args = {"/L", t.log};
  args.insert(args.end(), names.begin(), names.end());
  args.push_back("A:");

  // The limit and an ignored SIGXFSZ pass on to the program: a write past
  // the totals, the volume's and the first file's lines fails with EFBIG.
  // The copies (40 bytes) stay below it.
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = std::string("160 bytes in 4 files.\nf4 (40 bytes)\n").size() +
                   t.medium().size() + 5;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  run_result r = run_program(t.options(args));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(count_of(r.out, "Log file " + t.log + ": File too large\n"), 1u) << r.out;
  // Told below the progress line of the file whose log line was cut, so
  // that its name stays on the screen.
  EXPECT_NE(r.out.find(".......... f3 (40 bytes)\r\nLog file"), std::string::npos) << r.out;
  const std::string last = "Log file " + t.log + " is incomplete.\n";
  ASSERT_GE(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
  for (auto& n : names) EXPECT_EQ(read_file(t.vol + "/" + n), make_bytes(40, n[1])) << n;
  EXPECT_EQ(read_file(t.log).substr(0, 22 + t.medium().size() + 3),
            "160 bytes in 4 files.\n" + t.medium() + "f4 ");
}

// The flush at the end fails (as on a failing medium), or a write stores
// nothing: the same report. A file system that cannot flush at all (EINVAL,
// as some network and FUSE ones) loses nothing by it.
TEST(Logging, AFailedFlushIsAFailedWrite) {
  const struct {
    const char* faults;
    const char* error;  // "": no failure
    const char* logged;
  } cases[] = {
      {"fsync=EIO", "Input/output error", "0 bytes in 0 files.\nNothing copied.\n"},
      {"write=SHORT", "No space left on device", ""},
      {"fsync=EINVAL", "", "0 bytes in 0 files.\nNothing copied.\n"},
  };
  for (const auto& c : cases) {
    tree t;
    run_options o = t.options({"/L", t.log, "A:"});
    o.program = "pako_faulty";
    o.env.push_back({"PAKO_FAULTS", c.faults});
    run_result r = run_program(o);
    EXPECT_EQ(read_file(t.log), c.logged) << c.faults;
    if (!*c.error) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("Log file"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.out;
    // Told once, and again as the run's last line, after its account.
    EXPECT_EQ(count_of(r.out, "Log file " + t.log + ": " + c.error + "\n"), 1u) << r.out;
    EXPECT_NE(r.out.find("Nothing copied.\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nLog file " + t.log + " is incomplete.\n")) << r.out;
  }
}

// The log is flushed at each change of volume, so that what the volumes
// before hold is on record however the run ends: a flush that fails there
// (the first after the first source went under /M) is told at once, before
// the next volume's first file.
TEST(Logging, TheLogIsFlushedAtEachChangeOfVolume) {
  tree t;
  write_file(t.dir.at("first.dat"), make_bytes(1000000, 1));
  write_file(t.dir.at("second.dat"), make_bytes(900000, 2));
  run_options o = t.options({"/P", "/M", "/L", t.log, "first.dat", "second.dat", "A:"});
  o.program = "pako_faulty";
  o.env.push_back({"PAKO_FAULTS", "fsync@1=EIO^unlinkat:first.dat"});
  running r;
  session_start(&r.s, o);
  ASSERT_TRUE(session_expect(&r.s, "any other key to continue\n")) << r.s.out;
  rename(t.vol.c_str(), t.dir.at("vol1").c_str());
  make_dir(t.vol);
  session_send(&r.s, "x");
  EXPECT_EQ(session_finish(&r.s), 2) << r.s.out;
  const size_t told = r.s.out.find("Log file " + t.log + ": Input/output error\n");
  ASSERT_NE(told, std::string::npos) << r.s.out;
  EXPECT_LT(told, r.s.out.find("second.dat (900000 bytes)")) << r.s.out;
  EXPECT_GT(told, r.s.out.find("any other key to continue")) << r.s.out;
  EXPECT_EQ(read_file(t.vol + "/second.dat"), make_bytes(900000, 2));
}

// /M src/* /L src/run.log: the log, named before or after it is opened, and
// under another name (a hard link), is passed over: not copied, not deleted.
TEST(Logging, TheLogIsNeverASource) {
  struct order_case {
    const char* name;
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {"log named first", {"/M", "/L", "src/run.log", "src/a", "src/link", "src/run.log", "A:"},
       "src/link is the log file - not copied\n"
       "src/run.log is the log file - not copied\n"},
      // Not yet known as the log, run.log is the file link named: one entry.
      {"log named last", {"/M", "src/a", "src/link", "src/run.log", "/L", "src/run.log", "A:"},
       "src/link is the log file - not copied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree t;
    make_dir(t.dir.at("src"));
    write_file(t.dir.at("src/a"), "aaaa");
    write_file(t.dir.at("src/run.log"), "an earlier run's log\n");
    ASSERT_EQ(link(t.dir.at("src/run.log").c_str(), t.dir.at("src/link").c_str()), 0);
    run_result r = run_program(t.options(c.args));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::string(c.said) + "4 bytes in 1 files.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{"a"});
    EXPECT_EQ(list_dir(t.dir.at("src")), (std::vector<std::string>{"link", "run.log"}));
    EXPECT_EQ(read_file(t.dir.at("src/run.log")), "4 bytes in 1 files.\n" + t.medium() +
                                                      "src/a (4 bytes)\n"
                                                      "Copied 1 file (4 bytes) onto 1 diskette.\n");
  }
}

// A log kept on the volume is not replaced by a file of the same name.
TEST(Logging, TheLogIsNeverADestination) {
  tree t;
  make_dir(t.dir.at("src"));
  write_file(t.dir.at("src/run.log"), "another run.log\n");
  run_result r = run_program(t.options({"/M", "/L", "A:run.log", "src/run.log", "A:"}));
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("A:run.log - file cannot be opened.\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(t.vol + "/run.log"),
            "16 bytes in 1 files.\n" + t.medium() + "A:run.log - file cannot be opened.\n" +
                "Nothing copied.\n1 file not copied:\n  src/run.log: the destination is the "
                "open log\n");
  EXPECT_EQ(read_file(t.dir.at("src/run.log")), "another run.log\n");  // kept under /M
}

}  // namespace
}  // namespace pako::test
