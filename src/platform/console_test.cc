// The key read, from a pipe and from a pseudo-terminal, in a child process
// whose console is ours to watch.
#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace pako::platform {
namespace {

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Everything readable from fd until it ends or `seconds` pass.
std::string drain(int fd, double seconds) {
  std::string out;
  double end = now() + seconds;
  for (;;) {
    int left = static_cast<int>((end - now()) * 1000);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

// The keys a child got, one line each, and what it printed.
struct child_result {
  int status = -1;  // waitpid status
  std::string keys;
  std::string console;
};

// The child's stdout goes to `console_fd`; it reports each key_read result
// as a number line through a pipe of its own.
pid_t start_child(int stdin_fd, int console_fd, int* report_fd, int reads,
                  const std::function<void()>& setup) {
  int report[2];
  if (pipe(report) != 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    setup();
    dup2(stdin_fd, 0);
    dup2(console_fd, 1);
    console_init();
    for (int i = 0; i < reads; ++i) dprintf(report[1], "%d\n", key_read());
    _exit(0);
  }
  close(report[1]);
  *report_fd = report[0];
  return pid;
}

child_result finish(pid_t pid, int report_fd, int console_fd) {
  child_result r;
  r.keys = drain(report_fd, 60);
  close(report_fd);
  waitpid(pid, &r.status, 0);
  if (console_fd >= 0) r.console = drain(console_fd, 0.2);
  return r;
}

child_result read_from_pipe(const std::string& input, int reads,
                            const char* faults = "") {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // The input waits in the pipe before the child starts: a child that
  // reads none of it (an error at its first read) may end before a later
  // write, which would then meet a pipe without a reader.
  EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
  close(in[1]);
  int report;
  pid_t pid = start_child(in[0], out[1], &report, reads, [&] {
    close(out[0]);
    if (!fault_install(faults)) _exit(125);
  });
  close(in[0]);
  close(out[1]);
  child_result r = finish(pid, report, out[0]);
  close(out[0]);
  return r;
}

// The writer thread's messages and the reader's bar redraws share the
// console: a line and its line end are never parted.
TEST(ConLine, ALineStaysWholeWhileAnotherThreadWrites) {
  constexpr int LINES = 3000;
  const std::string text(40, 'L');
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], 1);
    console_init();
    std::thread other([] {
      for (int i = 0; i < LINES; ++i) con_write("x");
    });
    for (int i = 0; i < LINES; ++i) con_line(text.c_str());
    other.join();
    _exit(0);
  }
  close(out[1]);
  std::string got = drain(out[0], 20);
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  size_t whole = 0;
  for (size_t at = got.find(text + "\n"); at != std::string::npos;
       at = got.find(text + "\n", at + 1))
    ++whole;
  EXPECT_EQ(whole, size_t{LINES});
}

// Runs `act` in a child whose console is a pipe and whose input holds
// "y": what the console got by `seen_at` (its report pipe's byte, or the
// end), what it got in all, and how the child ended.
struct held_run {
  std::string before, all;
  int status = -1;
};
held_run run_held(const std::function<void(int report)>& act) {
  int out[2], report[2], in[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(report), 0);
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(write(in[1], "y", 1), 1);
  close(in[1]);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    close(report[0]);
    dup2(in[0], 0);
    dup2(out[1], 1);
    console_init();
    signals_init();
    act(report[1]);
    proc_exit(0);
  }
  close(out[1]);
  close(report[1]);
  close(in[0]);
  held_run r;
  drain(report[0], 20);  // until the child reports or ends
  r.before = drain(out[0], 0.1);
  r.all = r.before + drain(out[0], 20);
  close(report[0]);
  close(out[0]);
  waitpid(pid, &r.status, 0);
  return r;
}

// Held text, from both threads, goes out in its order and only when
// released: by con_release, a key read (the prompt first), the process's
// exit, a terminating signal. Text too long to keep goes out at once.
TEST(ConHold, HeldTextGoesOutInItsOrderWhenReleased) {
  auto report = [](int fd) {
    (void)!write(fd, "!", 1);
    close(fd);
  };
  held_run r = run_held([&](int fd) {
    con_hold();
    con_write("a");
    std::thread([] { con_printf("%c", 'b'); }).join();
    con_line("c");
    report(fd);
    usleep(300000);
    con_release();
    con_write("d");
  });
  EXPECT_EQ(r.before, "");
  EXPECT_EQ(r.all, "abc\nd");

  const struct {
    const char* what;
    void (*end)();
    const char* console;
  } cases[] = {
      {"key read", [] { key_read(); }, "held\ny"},
      {"exit", [] {}, "held\n"},
      {"signal", [] { raise(SIGTERM); }, "held\n"},
  };
  for (const auto& c : cases) {
    held_run e = run_held([&](int fd) {
      con_hold();
      con_line("held");
      c.end();
      report(fd);
    });
    EXPECT_EQ(e.all, c.console) << c.what;
  }
  held_run e = run_held([&](int fd) {
    con_hold();
    con_write("x");
    con_write(std::string(5000, 'z').c_str());
    report(fd);
    usleep(300000);
  });
  EXPECT_EQ(e.before, "x" + std::string(5000, 'z'));
}

TEST(KeyReadPipe, OneByteEachEchoedThenEndOfInput) {
  child_result r = read_from_pipe("a\n\xff", 4);
  EXPECT_EQ(r.keys, "97\n10\n255\n-1\n");
  EXPECT_EQ(r.console, "a\n\xff");  // nothing echoed for the end
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
}

TEST(KeyReadPipe, InterruptedReadIsRetriedAndErrorIsTheEnd) {
  child_result r = read_from_pipe("xy", 2, "read@1=EINTR");
  EXPECT_EQ(r.keys, "120\n121\n");
  EXPECT_EQ(r.console, "xy");
  r = read_from_pipe("xy", 1, "read=EIO");
  EXPECT_EQ(r.keys, "-1\n");
  EXPECT_EQ(r.console, "");
}

// A pseudo-terminal whose slave is the child's controlling terminal.
struct Pty : ::testing::Test {
  int master = -1;
  std::string slave_name;
  termios initial{};

  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave_name = ptsname(master);
    ASSERT_EQ(tcgetattr(master, &initial), 0);
    ASSERT_TRUE(initial.c_lflag & ICANON);
  }
  void TearDown() override { close(master); }

  // In a forked child: a session of its own whose controlling terminal is
  // the pty, on standard input and output.
  void become_terminal_child() {
    setsid();
    int slave = open(slave_name.c_str(), O_RDWR);  // becomes the ctty
    if (slave < 0) _exit(126);
    dup2(slave, 0);
    dup2(slave, 1);
  }

  pid_t start(int* report, int reads, bool ignore_interrupt = false) {
    return start_child(-1, -1, report, reads, [&] {
      become_terminal_child();
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (ignore_interrupt) signal(SIGINT, SIG_IGN);
    });
  }

  // Until the child has put the terminal into single-key mode.
  bool wait_raw() {
    for (double end = now() + 60; now() < end; usleep(1000)) {
      termios t;
      if (tcgetattr(master, &t) == 0 && !(t.c_lflag & ICANON)) return true;
    }
    return false;
  }

  void expect_restored() {
    termios t;
    ASSERT_EQ(tcgetattr(master, &t), 0);
    EXPECT_EQ(t.c_lflag, initial.c_lflag);
    EXPECT_EQ(t.c_cc[VMIN], initial.c_cc[VMIN]);
    EXPECT_EQ(t.c_cc[VTIME], initial.c_cc[VTIME]);
  }
};

TEST_F(Pty, OneKeyWithoutEnterIsEchoedOnceAndTheTerminalRestored) {
  int report;
  pid_t pid = start(&report, 1);
  ASSERT_TRUE(wait_raw());
  ASSERT_EQ(write(master, "k", 1), 1);
  child_result r = finish(pid, report, -1);
  EXPECT_EQ(r.keys, "107\n");
  EXPECT_EQ(drain(master, 0.3), "k");
  expect_restored();
}

TEST_F(Pty, BreakKeysEndTheProcessByTheirSignalAfterRestoring) {
  struct { char key; int sig; } cases[] = {{'\x03', SIGINT}, {'\x1c', SIGQUIT}};
  for (auto c : cases) {
    ASSERT_EQ(initial.c_cc[c.sig == SIGINT ? VINTR : VQUIT], c.key);
    int report;
    pid_t pid = start(&report, 1);
    ASSERT_TRUE(wait_raw());
    ASSERT_EQ(write(master, &c.key, 1), 1);
    child_result r = finish(pid, report, -1);
    EXPECT_EQ(r.keys, "");
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.sig)
        << "signal " << c.sig << ", status " << r.status;
    expect_restored();
    tcsetattr(master, TCSANOW, &initial);
    tcflush(master, TCIOFLUSH);
  }
}

TEST_F(Pty, AnIgnoredBreakSwallowsTheKey) {
  int report;
  pid_t pid = start(&report, 1, true);
  ASSERT_TRUE(wait_raw());
  ASSERT_EQ(write(master, "\x03z", 2), 2);
  child_result r = finish(pid, report, -1);
  EXPECT_EQ(r.keys, "122\n");
  EXPECT_EQ(drain(master, 0.3), "z");
  expect_restored();
}

// Keys typed before a prompt (a letter's Enter, a double press) answer
// nothing: the key read waits for a key typed after it began.
TEST_F(Pty, KeysTypedAheadAreDiscarded) {
  ASSERT_EQ(write(master, "ab\r", 3), 3);
  int report;
  pid_t pid = start(&report, 1);
  ASSERT_TRUE(wait_raw());
  ASSERT_EQ(write(master, "k", 1), 1);
  child_result r = finish(pid, report, -1);
  EXPECT_EQ(r.keys, "107\n");
}

// A key that sends several bytes is read whole: nothing of it is left to
// answer the next prompt or to be echoed once the terminal is back.
TEST_F(Pty, AKeyOfSeveralBytesIsOneKey) {
  struct { const char* bytes; int key; const char* echo; } cases[] = {
      {"\x1b[A", 0x1b, ""},          // arrow
      {"\x1bOP", 0x1b, ""},          // F1, SS3 form
      {"\x1b[15;2~", 0x1b, ""},      // Shift-F5
      {"\x1b[[A", 0x1b, ""},         // F1 on the Linux console
      {"\x1b\x1b[B", 0x1b, ""},      // Alt with an arrow
      {"\x1bx", 0x1b, ""},           // Alt-x
      {"\x1b", 0x1b, ""},            // Escape alone
      {"\xc3\xa9", 0xc3, "\xc3\xa9"},  // one UTF-8 character, echoed whole
  };
  for (const auto& c : cases) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      become_terminal_child();
      console_init();
      int key = key_read();
      int left = -1;
      ioctl(0, FIONREAD, &left);
      dprintf(report[1], "%d %d\n", key, left);
      _exit(0);
    }
    close(report[1]);
    ASSERT_TRUE(wait_raw());
    ssize_t n = static_cast<ssize_t>(strlen(c.bytes));
    ASSERT_EQ(write(master, c.bytes, n), n);
    child_result r = finish(pid, report[0], -1);
    EXPECT_EQ(r.keys, std::to_string(c.key) + " 0\n") << c.bytes + 1;
    EXPECT_EQ(drain(master, 0.2), c.echo) << c.bytes + 1;
    expect_restored();
  }
}

// A signal from outside (kill, a closed terminal window) during a key read
// puts the terminal back, then ends the process by that signal.
TEST_F(Pty, TerminatingSignalsAtAKeyReadRestoreTheTerminal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    int report;
    pid_t pid = start_child(-1, -1, &report, 1, [&] {
      become_terminal_child();
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (signals_init() != 0) _exit(125);
    });
    ASSERT_TRUE(wait_raw());
    ASSERT_EQ(kill(pid, sig), 0);
    child_result r = finish(pid, report, -1);
    EXPECT_EQ(r.keys, "");
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == sig)
        << "signal " << sig << ", status " << r.status;
    expect_restored();
    tcsetattr(master, TCSANOW, &initial);
  }
}

// A fatal error on one thread while the other waits for a key in single-key
// mode (the write-error prompt while the reader fails) must not leave the
// terminal raw.
TEST_F(Pty, AnExitFromAnotherThreadDuringAKeyReadRestoresTheTerminal) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    become_terminal_child();
    console_init();
    std::thread([] { key_read(); }).detach();
    for (double end = now() + 60; now() < end; usleep(1000)) {
      termios t;
      if (tcgetattr(0, &t) == 0 && !(t.c_lflag & ICANON)) proc_exit(9);
    }
    _exit(127);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
  expect_restored();
}

}  // namespace
}  // namespace pako::platform
