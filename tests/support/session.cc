#include "support/session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace pako::test {
namespace {

// One round of reading: waits at most `ms` for output on either pipe and
// appends what comes. Closes a pipe at its end.
void pump(session* s, int ms) {
  pollfd fds[2];
  int n = 0;
  if (s->out_fd >= 0) fds[n++] = {s->out_fd, POLLIN, 0};
  if (s->err_fd >= 0) fds[n++] = {s->err_fd, POLLIN, 0};
  if (n == 0) return;
  if (poll(fds, n, ms) <= 0) return;
  for (int i = 0; i < n; i++) {
    if (!fds[i].revents) continue;
    char buf[65536];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    bool is_out = fds[i].fd == s->out_fd;
    if (got > 0) {
      (is_out ? s->out : s->err).append(buf, got);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close(fds[i].fd);
      (is_out ? s->out_fd : s->err_fd) = -1;
    }
  }
}

// Blocking write of everything, bounded so a program that stops reading
// cannot hang the test.
void write_all(session* s, const std::string& bytes, double seconds) {
  size_t sent = 0;
  double deadline = now_seconds() + seconds;
  while (s->in_fd >= 0 && sent < bytes.size()) {
    ssize_t w = write(s->in_fd, bytes.data() + sent, bytes.size() - sent);
    if (w > 0) { sent += w; continue; }
    if (w < 0 && errno != EAGAIN && errno != EINTR) return;  // reader gone
    if (now_seconds() > deadline) return;
    // Keep draining its output meanwhile: it may be blocked writing.
    pollfd p{s->in_fd, POLLOUT, 0};
    poll(&p, 1, 10);
    pump(s, 0);
  }
}

}  // namespace

void session_start(session* s, const run_options& o) {
  int in_fd, out_fd, err_fd;
  pid_t pid = spawn_program(o, &in_fd, &out_fd, &err_fd);
  s->pid = pid;
  s->in_fd = in_fd;
  s->out_fd = out_fd;
  s->err_fd = err_fd;
  s->out.clear();
  s->err.clear();
  s->seen = 0;
  s->status = -1;
  if (!o.input.empty()) write_all(s, o.input, o.timeout_seconds);
}

int session_expect_any(session* s, const std::vector<std::string>& texts, double seconds) {
  double deadline = now_seconds() + seconds;
  for (;;) {
    int found = -1;
    size_t found_at = std::string::npos;
    for (size_t i = 0; i < texts.size(); i++) {
      size_t at = s->out.find(texts[i], s->seen);
      if (at < found_at) found = static_cast<int>(i), found_at = at;
    }
    if (found >= 0) {
      s->seen = found_at + texts[found].size();
      return found;
    }
    if (s->out_fd < 0) return -1;  // it ended without printing any
    int left_ms = static_cast<int>((deadline - now_seconds()) * 1000);
    if (left_ms <= 0) return -1;
    pump(s, std::min(left_ms, 200));
  }
}

bool session_expect(session* s, const std::string& text, double seconds) {
  return session_expect_any(s, {text}, seconds) == 0;
}

void session_send(session* s, const std::string& bytes) {
  write_all(s, bytes, 30);
}

void session_close_input(session* s) {
  if (s->in_fd >= 0) close(s->in_fd);
  s->in_fd = -1;
}

running::~running() {
  if (s.pid > 0) {
    kill(s.pid, SIGKILL);
    session_finish(&s, 5);
  }
}

int session_finish(session* s, double seconds) {
  session_close_input(s);
  if (s->pid < 0) return s->status;
  double deadline = now_seconds() + seconds;
  bool killed = false;
  int status = 0;
  for (;;) {
    pid_t w = waitpid(s->pid, &status, WNOHANG);
    if (w == s->pid) break;
    if (w < 0 && errno != EINTR) { status = -1; break; }
    if (!killed && now_seconds() > deadline) {
      kill(s->pid, SIGKILL);
      killed = true;
    }
    if (s->out_fd >= 0 || s->err_fd >= 0) pump(s, 50);
    else usleep(10000);
  }
  // What it printed just before exiting (a grandchild may hold the pipes
  // open longer: read only what is there now).
  for (int i = 0; i < 100 && (s->out_fd >= 0 || s->err_fd >= 0); i++) {
    size_t before = s->out.size() + s->err.size();
    pump(s, 10);
    if (s->out.size() + s->err.size() == before) break;
  }
  for (int* fd : {&s->out_fd, &s->err_fd})
    if (*fd >= 0) { close(*fd); *fd = -1; }
  if (status == -1) s->status = -1;
  else if (WIFEXITED(status)) s->status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) s->status = 128 + WTERMSIG(status);
  s->pid = -1;
  return s->status;
}

}  // namespace pako::test
