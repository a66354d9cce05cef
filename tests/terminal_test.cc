// PAKO at a real terminal (a pseudo-terminal): keys typed at a /P prompt,
// and signals that arrive while it waits for one.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/harness.h"
#include "support/pty.h"

namespace pako::test {
namespace {

constexpr char kPrompt[] = "or any other key to continue";

// Two files of 1000K on 1440K volumes: one volume each, so the run prompts
// after the first file, and prompts again while the full volume stays in.
struct two_volumes {
  temp_dir dir;
  std::string vol = dir.at("vol");
  two_volumes() {
    make_dir(vol);
    write_file(dir.at("a"), make_bytes(1024000, 1));
    write_file(dir.at("b"), make_bytes(1024000, 2));
  }
  run_options options() const {
    run_options o;
    o.args = {"/P", "a", "b", "A:"};
    o.env = {{"PAKO_DRIVE_A", vol}, {"PAKO_DRIVE_A_SIZE", "1440K"}};
    o.cwd = dir.path;
    return o;
  }
  // The full volume out, an empty one in.
  void change() const {
    ASSERT_EQ(rename(vol.c_str(), dir.at("vol1").c_str()), 0);
    make_dir(vol);
  }
};

// The status of a signalled program, once it has ended; -1 when it is still
// running a minute on (then it is killed): a signal it never acted on.
int ended_status(pid_t pid) {
  int status = -1;
  for (double end = now_seconds() + 60; now_seconds() < end; usleep(1000))
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + 1))
    n++;
  return n;
}

// A key and the bytes that came with it (the Enter people press after a
// letter, the rest of an arrow key's sequence) answer one prompt, not more:
// under /P /W a second answer would wipe a volume never put in.
TEST(Terminal, OneKeyAnswersOnePrompt) {
  struct { const char* typed; const char* echoed; } cases[] = {
      {"k\r", "k\r\n"},      // a letter, then Enter
      {"\x1b[A", "\r\n"},    // an arrow key: three bytes, no echo
      // A broken character: a lead byte and the byte that does not go on
      // with it are one key; the "k" after them is no part of it.
      {"\xe2xk", "\xe2x\r\n"},
  };
  for (const auto& c : cases) {
    two_volumes t;
    session s;
    ASSERT_TRUE(pty_start(&s, t.options()));
    ASSERT_TRUE(session_expect(&s, kPrompt)) << s.out;
    ASSERT_TRUE(pty_wait_raw(s));
    session_send(&s, c.typed);
    // The volume is still full: the key brings the prompt back once, and
    // the rest of what was typed must not answer it.
    ASSERT_TRUE(session_expect(&s, kPrompt)) << s.out;
    EXPECT_NE(s.out.find(std::string(kPrompt) + "\r\n" + c.echoed + "Insert new"),
              std::string::npos) << s.out;
    ASSERT_TRUE(pty_wait_raw(s));
    EXPECT_FALSE(session_expect(&s, kPrompt, 0.5)) << "answered twice:\n" << s.out;
    t.change();
    session_send(&s, "x");
    EXPECT_EQ(session_finish(&s), 0) << s.out;
    EXPECT_EQ(count(s.out, kPrompt), 2u) << s.out;
    EXPECT_EQ(list_dir(t.dir.at("vol1")).size(), 1u);
    EXPECT_EQ(list_dir(t.vol).size(), 1u);
  }
}

// kill, or a closed terminal window, while PAKO waits for a key: the
// terminal is as it was before PAKO started (line editing and echo back on),
// and the process ends by the signal, as without a handler.
TEST(Terminal, SignalAtAKeyReadLeavesTheTerminalAsItWas) {
  for (int sig : {SIGTERM, SIGHUP}) {
    two_volumes t;
    session s;
    termios before;
    ASSERT_TRUE(pty_start(&s, t.options(), &before));
    ASSERT_TRUE(session_expect(&s, kPrompt)) << s.out;
    ASSERT_TRUE(pty_wait_raw(s));
    ASSERT_EQ(kill(s.pid, sig), 0);
    int status = ended_status(s.pid);
    s.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
        << "signal " << sig << ", status " << status;
    termios after = pty_mode(s);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "signal " << sig;
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    session_finish(&s);
  }
}

// SIGTERM at any moment of a run at a terminal (starting, copying, at the
// prompt): the terminal ends up as it was before.
TEST(Terminal, SignalAtAnyMomentLeavesTheTerminalAsItWas) {
#if defined(__SANITIZE_THREAD__)
  // Seen with strace: ThreadSanitizer's runtime takes the SIGTERM, defers
  // it, and now and then never hands it to pako's handler, so the run waits
  // at its prompt for ever. The plain and ASan builds run this test.
  GTEST_SKIP() << "a signal deferred by ThreadSanitizer may never reach the handler";
#endif
  two_volumes t;
  for (int round = 0; round < 8; round++) {
    session s;
    termios before;
    ASSERT_TRUE(pty_start(&s, t.options(), &before));
    usleep(static_cast<useconds_t>(round * 4000));  // 0 to 28 ms in
    kill(s.pid, SIGTERM);
    int status = ended_status(s.pid);
    s.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
        << "status " << status << " (-1: still running a minute after SIGTERM)";
    EXPECT_EQ(pty_mode(s).c_lflag, before.c_lflag) << "SIGTERM after " << round * 4 << " ms";
    session_finish(&s);
    remove_tree(t.vol);
    make_dir(t.vol);
  }
}

}  // namespace
}  // namespace pako::test
