// The closing account, as a user reads it: what a run copied, every name
// it passed over grouped by its reason, the same on a pipe as at a
// terminal, and what a run ended by a signal had done, in the log too.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/pty.h"
#include "support/session.h"

namespace pako::test {
namespace {

struct tree {
  temp_dir dir;
  std::string vol = dir.at("vol");
  std::string log = dir.at("run.log");
  tree() { make_dir(vol); }
  run_options options(std::vector<std::string> args, const char* size = "10K") const {
    run_options o = pako_run(std::move(args), vol, size);
    o.cwd = dir.path;
    return o;
  }
  std::string medium(const char* bytes = "10240") const {
    return "Diskette in drive A: the folder " + vol + ", " + bytes + " bytes\n";
  }
};

// One run with a name of every kind passed over: the text's lines as they
// are, then the account, grouped by reason in a fixed order, each name as
// given; the status stays 0. The file too large for the volume is said
// when it is dropped, in the log too.
TEST(Account, EveryReasonPassedOverInOneRun) {
  tree t;
  write_file(t.dir.at("ok.txt"), make_bytes(3000, 1));
  write_file(t.dir.at("empty.txt"), "");
  write_file(t.dir.at("huge.bin"), make_bytes(20000, 2));  // over the 10K volume
  write_file(t.dir.at("over.bin"), make_bytes(60000, 3));  // over the limit
  ASSERT_EQ(mkfifo(t.dir.at("pipe").c_str(), 0644), 0);
  make_dir(t.dir.at("folder"));
  // On a drive no symbolic link is followed.
  write_file(t.vol + "/target", "t");
  ASSERT_EQ(symlink("target", (t.vol + "/link").c_str()), 0);
  run_options o = t.options({"/L", t.log, "nosuch.txt", "ok.txt", "*.none", "pipe", "/dev/null",
                             "folder", "empty.txt", "over.bin", "huge.bin", "A:link", "A:"});
  o.env.push_back({"PAKO_MAX_FILE_SIZE", "50000"});
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string account =
      "Copied 1 file (3000 bytes) onto 1 diskette.\n"
      "Passed over 9 names:\n"
      "  no such file, or a pattern that matched nothing:\n"
      "    nosuch.txt\n"
      "    *.none\n"
      "  not a regular file (a FIFO, a device, a socket):\n"
      "    pipe\n"
      "    /dev/null\n"
      "  a symbolic link, never followed:\n"
      "    A:link\n"
      "  a directory (/S copies folders):\n"
      "    folder\n"
      "  empty (0 bytes):\n"
      "    empty.txt\n"
      "  larger than PAKO_MAX_FILE_SIZE (50000 bytes):\n"
      "    over.bin\n"
      "  larger than a whole diskette:\n"
      "    huge.bin\n";
  const std::string dropped = "huge.bin is larger than your diskette size - skipping\n";
  EXPECT_NE(r.out.find("23000 bytes in 2 files.\n" + dropped), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r           \n" + account)) << r.out;
  EXPECT_EQ(read_file(t.log), "23000 bytes in 2 files.\n" + t.medium() + dropped +
                                  "ok.txt (3000 bytes)\n" + account);
  EXPECT_EQ(list_dir(t.vol), (std::vector<std::string>{"link", "ok.txt", "target"}));
}

// A run whose name cannot be opened for reading (another user's file, say)
// lists it with the system's reason. Run as nobody, for whom the file is
// closed.
TEST(Account, AnUnreadableFileIsListedWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: runs pako as another user";
  tree t;
  chmod(t.dir.path.c_str(), 0777);
  chmod(t.vol.c_str(), 0777);
  write_file(t.dir.at("closed.txt"), "secret");
  chmod(t.dir.at("closed.txt").c_str(), 0600);
  write_file(t.dir.at("open.txt"), "open");
  chmod(t.dir.at("open.txt").c_str(), 0644);
  run_options o = t.options({"--reuid=65534", "--regid=65534", "--clear-groups",
                             bin_path("pako"), "closed.txt", "open.txt", "A:"});
  o.program = "/usr/bin/setpriv";
  run_result r = run_program(o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("Copied 1 file (4 bytes) onto 1 diskette.\n"
                              "Passed over 1 name:\n"
                              "  cannot be opened for reading:\n"
                              "    closed.txt: Permission denied\n"))
      << r.out;
}

// What a user sees is the same through a pipe (a script reading it) and at
// a terminal: the progress lines with their redraws, the account.
TEST(Account, ThePipeAndTheTerminalShowTheSame) {
  tree t;
  write_file(t.dir.at("a"), make_bytes(4000, 1));
  write_file(t.dir.at("b"), make_bytes(3000, 2));
  const std::vector<std::string> args = {"a", "b", "nosuch", "A:"};
  run_result piped = run_program(t.options(args));
  ASSERT_EQ(piped.status, 0) << piped.out;
  remove_tree(t.vol);
  make_dir(t.vol);
  session s;
  ASSERT_TRUE(pty_start(&s, t.options(args)));
  EXPECT_EQ(session_finish(&s), 0) << s.out;
  // The terminal turns each line end into "\r\n".
  std::string shown;
  for (size_t i = 0; i < s.out.size(); i++)
    if (!(s.out[i] == '\r' && i + 1 < s.out.size() && s.out[i + 1] == '\n')) shown += s.out[i];
  EXPECT_EQ(shown, piped.out);
  EXPECT_NE(piped.out.find(".......... a (4000 bytes)\r\rrrrrrrrrrr\rwwwwwwwwww\r           \n"),
            std::string::npos)
      << piped.out;
  EXPECT_TRUE(piped.out.ends_with("Copied 2 files (7000 bytes) onto 1 diskette.\n"
                                  "Passed over 1 name:\n"
                                  "  no such file, or a pattern that matched nothing:\n"
                                  "    nosuch\n"))
      << piped.out;
}

// Ctrl-C (SIGINT) at the prompt for the next volume: the run says so and
// what it had done, on the terminal and in the log, and ends by the signal.
TEST(Account, AnInterruptedRunSaysWhatItHadDone) {
  tree t;
  write_file(t.dir.at("a"), make_bytes(6000, 1));
  write_file(t.dir.at("b"), make_bytes(6000, 2));
  session s;
  ASSERT_TRUE(pty_start(&s, t.options({"/P", "/L", t.log, "a", "b", "gone", "A:"})));
  ASSERT_TRUE(session_expect(&s, "or any other key to continue")) << s.out;
  ASSERT_TRUE(pty_wait_raw(s));
  ASSERT_EQ(kill(s.pid, SIGINT), 0);
  EXPECT_EQ(session_finish(&s), 128 + SIGINT) << s.out;
  const std::string account =
      "Interrupted by SIGINT\n"
      "Copied 1 file (6000 bytes) onto 1 diskette.\n"
      "Passed over 1 name:\n"
      "  no such file, or a pattern that matched nothing:\n"
      "    gone\n";
  std::string at_terminal = account;
  for (size_t at = 0; (at = at_terminal.find('\n', at)) != std::string::npos; at += 2)
    at_terminal.replace(at, 1, "\r\n");
  EXPECT_TRUE(s.out.ends_with(at_terminal)) << s.out;
  EXPECT_TRUE(read_file(t.log).ends_with("b (6000 bytes)\n" + account)) << read_file(t.log);
  EXPECT_EQ(list_dir(t.vol), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace pako::test
