#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <atomic>

#include "platform/console.h"
#include "platform/signals.h"
#include "platform/sys.h"

extern char** environ;

namespace pako::platform {
namespace {

// The clean-ups of the exit path. Process-wide: proc_exit runs them on
// whichever thread ends the process. Registered on the main thread, each
// written whole before the count that publishes it.
constexpr int CLEANUPS_MAX = 8;
struct cleanup_record {
  void (*run[CLEANUPS_MAX])() = {};
  std::atomic<int> count{0};
};
cleanup_record cleanups;

}  // namespace

const char* env_get(const char* name) { return getenv(name); }

void proc_at_exit(void (*clean_up)()) {
  int n = cleanups.count.load();
  for (int i = 0; i < n; i++)
    if (cleanups.run[i] == clean_up) return;
  if (n == CLEANUPS_MAX) return;
  cleanups.run[n] = clean_up;
  cleanups.count.store(n + 1);
}

void proc_exit(int status) {
  key_read_restore();  // a key read on the other thread may have it raw
  con_release();
  fflush(nullptr);  // the console; _exit closes the rest
  // No record of temporaries, no lock file left behind; a lock itself goes
  // with the process.
  for (int i = cleanups.count.load() - 1; i >= 0; i--) cleanups.run[i]();
  sys._exit(status);
  ::_exit(status);  // only reached when a test has stubbed the entry
}

void descriptors_reserve(unsigned n) {
  struct rlimit limit;
  if (sys.getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY && n >= limit.rlim_cur)
    n = static_cast<unsigned>(limit.rlim_cur) - 1;
  // A descriptor numbered n makes the table that large; closed, it stays so.
  for (int fd = 0; fd < 3; fd++) {
    int high = sys.fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(n));
    if (high < 0) continue;
    sys.close(high);
    return;
  }
}

uint64_t file_size_limit() {
  struct rlimit limit;
  if (sys.getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return UINT64_MAX;
  return static_cast<uint64_t>(limit.rlim_cur);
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
  // As the system command processor does: a Ctrl-C typed in the shell is
  // the shell's, and must not end this run while it waits. The shell gets
  // the dispositions this process had.
  struct sigaction ignore {}, old_int, old_quit;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sys.sigaction(SIGINT, &ignore, &old_int);
  sys.sigaction(SIGQUIT, &ignore, &old_quit);
  sigset_t defaults;
  sigemptyset(&defaults);
  if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
  if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
  signals_add_own_ignored(&defaults);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int status = 0;
  bool ran = sys.posix_spawnp(&pid, shell, nullptr, &attr, argv, environ) == 0;
  posix_spawnattr_destroy(&attr);
  while (ran && sys.waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ran = false;
  }
  sys.sigaction(SIGINT, &old_int, nullptr);
  sys.sigaction(SIGQUIT, &old_quit, nullptr);
  if (!ran) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace pako::platform
