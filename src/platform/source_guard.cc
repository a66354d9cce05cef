#include "platform/source_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <atomic>

#include "platform/sys.h"

namespace pako::platform {
namespace {

// The state of the one guard. Process-wide: the lease's signal handler
// gives the lease up. The handler reads fd and writes broken; the main
// thread writes fd (before the lease exists or after it is gone) and reads
// broken.
struct guard_record {
  std::atomic<int> fd{-1};     // the leased handle, -1 for none
  std::atomic<bool> broken{false};
  std::atomic<bool> handler_installed{false};
  bool active = false;        // guarding this copy (main thread only)
  bool leased = false;        // with a lease; else by the bytes
  bool written = false;       // known written from the start
  uint64_t hash = 0;          // of the bytes the copy read
  uint64_t length = 0;
  unsigned char buffer[65536];  // for reading the source again: no allocation during a copy
};
guard_record guard;

constexpr uint64_t FNV_START = 14695981039346656037ull;

uint64_t fnv1a(uint64_t h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The lease is broken: someone opens the source for writing and waits for
// us. Give the lease up at once, and remember why.
void on_break(int, siginfo_t* info, void*) {
  int fd = guard.fd.load();
  if (fd < 0 || info->si_fd != fd) return;
  guard.broken.store(true);
  sys.fcntl(fd, F_SETLEASE, F_UNLCK);
  guard.fd.store(-1);
}

int lease_signal() { return SIGRTMIN; }

bool install_handler() {
  if (guard.handler_installed.load()) return true;
  struct sigaction sa = {};
  sa.sa_sigaction = on_break;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (sys.sigaction(lease_signal(), &sa, nullptr) != 0) return false;
  guard.handler_installed.store(true);
  return true;
}

// Takes the read lease: 0, or why not.
int take_lease(int h) {
  // The break must come as our signal, never as SIGIO (which would end the
  // process).
  if (!install_handler() || sys.fcntl(h, F_SETSIG, lease_signal()) != 0) return errno;
  guard.fd.store(h);
  if (sys.fcntl(h, F_SETLEASE, F_RDLCK) == 0) return 0;
  int error = errno;
  guard.fd.store(-1);
  return error;
}

// Whether the source still holds what the copy read.
bool reads_alike(int h) {
  unsigned char* buffer = guard.buffer;
  if (sys.lseek(h, 0, SEEK_SET) != 0) return false;
  uint64_t hash = FNV_START, length = 0;
  for (;;) {
    ssize_t got = sys.read(h, buffer, sizeof guard.buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    hash = fnv1a(hash, buffer, static_cast<size_t>(got));
    length += static_cast<uint64_t>(got);
  }
  return hash == guard.hash && length == guard.length;
}

}  // namespace

void guard_start(int h, bool wanted) {
  guard.active = wanted;
  guard.broken.store(false);
  guard.written = false;
  guard.hash = FNV_START;
  guard.length = 0;
  if (!wanted) return;
  int error = take_lease(h);
  guard.leased = error == 0;
  // Open for writing, or mapped writably, by someone else right now.
  guard.written = error == EAGAIN;
}

void guard_bytes(const void* data, size_t n) {
  if (!guard.active || guard.leased) return;
  guard.hash = fnv1a(guard.hash, static_cast<const unsigned char*>(data), n);
  guard.length += n;
}

bool guard_end(int h) {
  if (!guard.active) return true;
  guard.active = false;
  if (guard.written) return false;
  if (!guard.leased) return reads_alike(h);
  // Given up here unless the handler has done so already; a break that
  // began just now, its signal not yet handled, is a writer too.
  int fd = guard.fd.exchange(-1);
  bool breaking = fd >= 0 && sys.fcntl(fd, F_GETLEASE, 0) != F_RDLCK;
  if (fd >= 0) sys.fcntl(fd, F_SETLEASE, F_UNLCK);
  return !guard.broken.load() && !breaking;
}

}  // namespace pako::platform
