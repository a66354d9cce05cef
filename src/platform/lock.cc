#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/sys.h"

namespace pako::platform {
namespace {

// How many refused runs may be queued at a holder, each one asking its pid.
constexpr int ASKERS = 64;

#ifdef __linux__
// The abstract address of a name: a leading zero byte, never a file.
socklen_t address_of(const std::string& name, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::string text = "pako/" + name;
  if (text.size() > sizeof a->sun_path - 1) text.resize(sizeof a->sun_path - 1);
  memcpy(a->sun_path + 1, text.data(), text.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
}

// Who listens under the name: 0 when nothing does; EWOULDBLOCK when a
// process does, with *holder its pid as the kernel recorded it when it
// began to listen (0 when it cannot be told); or the error of the asking.
int holder_of(const sockaddr_un& a, socklen_t len, int* holder) {
  *holder = 0;
  int fd = sys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return error_from_errno();
  int rc = EWOULDBLOCK;
  ucred cred{};
  socklen_t n = sizeof cred;
  if (sys.connect(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    // Held, and its queue of askers full: still held.
    if (errno == ECONNREFUSED || errno == ENOENT) rc = 0;
    else if (errno != EAGAIN) rc = error_from_errno();
  } else if (sys.getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.pid > 0) {
    *holder = cred.pid;
  }
  sys.close(fd);
  return rc;
}
#endif

// The whole of a file of the system's (/proc): "" when it cannot be read.
std::string read_proc(const char* path) {
  int fd = sys.openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string text;
  char buf[8192];
  for (ssize_t n; (n = sys.read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  sys.close(fd);
  return text;
}

// The pid the system's table of locks (/proc/locks) gives for a lock on
// the file (dev, ino) that is not this process's own; 0 when none does.
int lock_owner(dev_t dev, ino_t ino) {
  const std::string text = read_proc("/proc/locks");
  const int self = static_cast<int>(sys.getpid());
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INO START END"; a waiter's
    // line has "->" after its number.
    char kind[16], mode[16], access[16];
    int pid;
    unsigned major_no, minor_no;
    unsigned long long inode;
    const char* p = strchr(line.c_str(), ':');
    if (!p || strstr(line.c_str(), "->")) continue;
    if (sscanf(p + 1, "%15s %15s %15s %d %x:%x:%llu", kind, mode, access, &pid, &major_no,
               &minor_no, &inode) != 7)
      continue;
    if (makedev(major_no, minor_no) == dev && inode == ino && pid > 0 && pid != self) return pid;
  }
  return 0;
}

}  // namespace

int name_lock_take(const std::string& name, int* fd, int* holder) {
  *fd = -1;
  *holder = 0;
#ifdef __linux__
  sockaddr_un a;
  const socklen_t len = address_of(name, &a);
  int s = sys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return error_from_errno();
  if (sys.bind(s, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    int rc = error_from_errno();
    sys.close(s);
    if (rc != EADDRINUSE) return rc;
    holder_of(a, len, holder);
    return EWOULDBLOCK;
  }
  // Listening, so that a run refused can ask who holds the name; the
  // name is held either way.
  sys.listen(s, ASKERS);
  *fd = s;
  return 0;
#else
  (void)name;
  return ENOSYS;
#endif
}

int name_lock_holder(const std::string& name, int* holder) {
  *holder = 0;
#ifdef __linux__
  sockaddr_un a;
  const socklen_t len = address_of(name, &a);
  return holder_of(a, len, holder);
#else
  (void)name;
  return 0;
#endif
}

std::vector<std::string> name_locks_taken(const std::string& prefix) {
  // Listed with the rest of the system's sockets: "... Inode @pako/NAME".
  std::vector<std::string> names;
  const std::string text = read_proc("/proc/net/unix"), look = " @pako/" + prefix;
  for (size_t at = text.find(look); at != std::string::npos; at = text.find(look, at + 1)) {
    size_t end = text.find('\n', at);
    names.push_back(text.substr(at + 7, (end == std::string::npos ? text.size() : end) - at - 7));
  }
  return names;
}

int dir_lock(int fd, bool shared, int* holder) {
  *holder = 0;
  for (;;) {
    if (sys.flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return error_from_errno();
    struct stat st;
    if (sys.fstat(fd, &st) == 0) *holder = lock_owner(st.st_dev, st.st_ino);
    return EWOULDBLOCK;
  }
}

}  // namespace pako::platform
