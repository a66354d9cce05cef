#include "platform/signals.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/console.h"
#include "platform/sys.h"

namespace pako::platform {

namespace {

// Every signal whose default action ends the process and that may come from
// outside (kill, a closed pipe, a timer someone set): each leaves the same
// clean state behind. SIGXFSZ is ignored instead (see signals_init).
constexpr int SIGNALS[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGPIPE,
                           SIGUSR1, SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF};

// The temporary copies to remove: a fixed table, so that the handler can
// walk it without allocating. A slot's name and directory are written
// whole by the copier (main thread) before its flag is raised, and the
// flag is lowered before the slot is reused; the handler reads the flag
// first. Either thread may take the signal.
struct temporary_slot {
  char name[NAME_MAX + 1];
  int dirfd = -1;
  std::atomic<bool> set{false};
};

// Process-wide: the handler's table, and how it was installed.
struct signal_record {
  temporary_slot temporaries[MAX_TEMPORARIES];
  temporary_slot mark;  // unlinked last, once the temporaries are gone
  // Main thread writes once, on install; read by the main thread.
  std::atomic<bool> installed{false};
  // Set once by the main thread; called by the handler.
  std::atomic<void (*)(int)> last_words{nullptr};
  // Whether SIGXFSZ was ignored here rather than inherited so: main thread
  // writes once, on install; read by the main thread when it starts a shell.
  bool xfsz_own = false;
};
signal_record handler;

void drop_temporaries() {
  bool all = true;
  for (temporary_slot& t : handler.temporaries)
    if (t.set.exchange(false) && sys.unlinkat(t.dirfd, t.name, 0) != 0 && errno != ENOENT)
      all = false;
  // A temporary that stays keeps its mark: what proves it a left-over.
  temporary_slot& m = handler.mark;
  if (m.set.exchange(false) && all) sys.unlinkat(m.dirfd, m.name, 0);
}

void on_signal(int sig) {
  console_signal_release();  // the line of the file under way, the terminal
  drop_temporaries();
  if (void (*words)(int) = handler.last_words.load()) words(sig);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sys.sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

}  // namespace

void signals_drop_temporaries() { drop_temporaries(); }

void signals_on_end(void (*last_words)(int sig)) { handler.last_words.store(last_words); }

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    default: return "a signal";
  }
}

int signal_write(int fd, const char* text, size_t n) {
  const int saved = errno;  // a handler leaves errno as it found it
  int rc = 0;
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      rc = w < 0 ? errno : EIO;
      break;
    }
    text += w;
    n -= static_cast<size_t>(w);
  }
  errno = saved;
  return rc;
}

int signals_init() {
  if (handler.installed.exchange(true)) return 0;
  // A file-size limit (RLIMIT_FSIZE) makes a write fail with EFBIG instead
  // of killing the run: the write-error prompt then says what happened.
  struct sigaction ignore = {}, old_xfsz;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sys.sigaction(SIGXFSZ, &ignore, &old_xfsz) != 0) return -1;
  handler.xfsz_own = old_xfsz.sa_handler != SIG_IGN;
  for (int sig : SIGNALS) {
    struct sigaction old;
    if (sys.sigaction(sig, nullptr, &old) != 0) return -1;
    if (old.sa_handler == SIG_IGN) continue;  // nohup, a background job
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int other : SIGNALS) sigaddset(&sa.sa_mask, other);
    if (sys.sigaction(sig, &sa, nullptr) != 0) return -1;
  }
  return 0;
}

void signals_add_own_ignored(sigset_t* set) {
  if (handler.xfsz_own) sigaddset(set, SIGXFSZ);
}

int signals_add_temporary(int dirfd, const char* name) {
  size_t n = strlen(name);
  if (n >= sizeof handler.temporaries[0].name) return -1;
  for (int i = 0; i < MAX_TEMPORARIES; i++) {
    temporary_slot& t = handler.temporaries[i];
    if (t.set.load()) continue;
    memcpy(t.name, name, n + 1);
    t.dirfd = dirfd;
    t.set.store(true);
    return i;
  }
  return -1;
}

void signals_set_mark(int dirfd, const char* name) {
  temporary_slot& m = handler.mark;
  m.set.store(false);
  size_t n = strlen(name);
  if (n >= sizeof m.name) return;
  memcpy(m.name, name, n + 1);
  m.dirfd = dirfd;
  m.set.store(true);
}

void signals_clear_mark() { handler.mark.set.store(false); }

void signals_clear_temporary(int slot) {
  if (slot >= 0 && slot < MAX_TEMPORARIES) handler.temporaries[slot].set.store(false);
}

}  // namespace pako::platform
