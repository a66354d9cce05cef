// The shell escape and the process end.
#include "platform/process.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/fault.h"
#include "support/harness.h"

namespace pako::platform {
namespace {

struct Shell : ::testing::Test {
  test::temp_dir dir;
  std::string saved = getenv("SHELL") ? getenv("SHELL") : "";
  void TearDown() override {
    fault_clear();
    if (saved.empty()) unsetenv("SHELL");
    else setenv("SHELL", saved.c_str(), 1);
  }
  // A "shell" that leaves a mark and ends with a status.
  std::string fake_shell(int status) {
    std::string path = dir.at("fakesh");
    test::write_file(path, "#!/bin/sh\necho \"$0\" > \"" + dir.at("ran") +
                               "\"\nexit " + std::to_string(status) + "\n");
    chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(Shell, RunsTheUsersShellAndReturnsItsStatus) {
  std::string sh = fake_shell(7);
  setenv("SHELL", sh.c_str(), 1);
  EXPECT_STREQ(shell_command(), sh.c_str());
  EXPECT_EQ(run_shell(), 7);
  EXPECT_EQ(test::read_file(dir.at("ran")), sh + "\n");
}

TEST_F(Shell, FallsBackToBinShAndReportsAShellThatCannotStart) {
  unsetenv("SHELL");
  EXPECT_STREQ(shell_command(), "/bin/sh");
  setenv("SHELL", "", 1);
  EXPECT_STREQ(shell_command(), "/bin/sh");
  setenv("SHELL", dir.at("missing").c_str(), 1);
  EXPECT_EQ(run_shell(), -1);
  setenv("SHELL", fake_shell(0).c_str(), 1);
  ASSERT_TRUE(fault_install("posix_spawnp=EAGAIN"));
  EXPECT_EQ(run_shell(), -1);
  ASSERT_TRUE(fault_install("waitpid@1=EINTR"));
  EXPECT_EQ(run_shell(), 0);  // an interrupted wait is waited again
}

// A break in the shell is the shell's: this process waits on, and the shell
// gets the default handling. Afterwards a break works as before.
TEST_F(Shell, ABreakInTheShellDoesNotEndTheRun) {
  std::string sh = dir.at("breaksh");
  test::write_file(sh, "#!/bin/sh\nkill -INT $PPID\nkill -QUIT $PPID\nkill -INT $$\nexit 5\n");
  chmod(sh.c_str(), 0755);
  setenv("SHELL", sh.c_str(), 1);
  EXPECT_EXIT(
      {
        int rc = run_shell();
        struct sigaction now;
        sigaction(SIGINT, nullptr, &now);
        _exit(rc == 128 + SIGINT && now.sa_handler == SIG_DFL ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ShellLabel, IsTheSystemsName) {
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_STREQ(shell_label(), u.sysname);
}

// The log must survive an exit from any thread: buffered text is written.
TEST(ProcExit, FlushesOpenStreamsAndEndsWithTheStatus) {
  test::temp_dir dir;
  std::string log = dir.at("log");
  EXPECT_EXIT(
      {
        FILE* f = fopen(log.c_str(), "w+");
        fputs("last words", f);
        proc_exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(test::read_file(log), "last words");
}

}  // namespace
}  // namespace pako::platform
