#include "platform/process.h"

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/sys.h"

extern char** environ;

namespace pako::platform {

const char* env_get(const char* name) { return getenv(name); }

void proc_exit(int status) {
  fflush(nullptr);  // the log and the console; _exit closes the rest
  sys._exit(status);
  ::_exit(status);  // only reached when a test has stubbed the entry
}

const char* shell_command() {
  const char* shell = getenv("SHELL");
  return shell && *shell ? shell : "/bin/sh";
}

const char* shell_label() {
  static const std::string label = [] {
    utsname u;
    return sys.uname(&u) == 0 && u.sysname[0] ? std::string(u.sysname)
                                              : std::string("a shell");
  }();
  return label.c_str();
}

int run_shell() {
  const char* shell = shell_command();
  char* argv[] = {const_cast<char*>(shell), nullptr};
  fflush(stdout);
  pid_t pid;
  if (sys.posix_spawnp(&pid, shell, nullptr, nullptr, argv, environ) != 0)
    return -1;
  int status;
  while (sys.waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace pako::platform
