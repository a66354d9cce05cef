#include "support/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pako::test {

bool pty_start(session* s, const run_options& o, termios* initial) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return false;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    close(master);
    return false;
  }
  std::string slave = ptsname(master);
  if (initial) tcgetattr(master, initial);
  program_image image;
  program_image_fill(&image, o);

  pid_t pid = fork();
  if (pid < 0) {
    close(master);
    return false;
  }
  if (pid == 0) {
    setsid();
    int fd = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0) _exit(126);
    for (int i = 0; i < 3; i++) dup2(fd, i);
    if (fd > 2) close(fd);
    rlimit no_core{0, 0};  // SIGQUIT must not leave cores behind
    setrlimit(RLIMIT_CORE, &no_core);
    program_image_exec(image);
  }
  signal(SIGPIPE, SIG_IGN);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  s->pid = pid;
  s->out_fd = master;
  s->in_fd = fcntl(master, F_DUPFD_CLOEXEC, 0);  // closing input leaves the terminal open
  s->err_fd = -1;
  s->out.clear();
  s->err.clear();
  s->seen = 0;
  s->status = -1;
  return true;
}

termios pty_mode(const session& s) {
  termios t{};
  tcgetattr(s.out_fd, &t);
  return t;
}

bool pty_wait_raw(const session& s, double seconds) {
  for (double end = now_seconds() + seconds; now_seconds() < end; usleep(1000))
    if (!(pty_mode(s).c_lflag & ICANON)) return true;
  return false;
}

}  // namespace pako::test
