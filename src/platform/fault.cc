#include "platform/fault.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <type_traits>

#include "platform/sys.h"

namespace pako::platform {
namespace {

constexpr size_t RULE_PATH_MAX = 63;
// Not errors: what a rule's call does instead of failing (see fault.h).
constexpr int FAULT_STOP = -1;
constexpr int FAULT_SHORT = -2;

// Which calls a rule is about: those of an entry, and when a path is given
// only those whose path argument is that text or ends in "/" and it (with
// a last "*", whose last part begins with the text before it).
struct call_match {
  int entry;
  char path[RULE_PATH_MAX + 1];  // empty: any path, or none
};

struct rule {
  call_match call;
  unsigned long at;  // the first counted call that fails, from 1
  bool onward;       // and every counted call after it
  int error;
  // With a trigger, calls count only once a call that matches it was made.
  bool has_trigger;
  call_match trigger;
  unsigned long trigger_at;  // the matching call that is the trigger, from 1
};

constexpr int MAX_RULES = 32;

// The rules in force. Process-wide: the system-call seam itself, which
// every call of either thread goes through.
struct fault_record {
  // Written by fault_install on the main thread before any other thread
  // starts; read by both threads at every call through the table.
  rule rules[MAX_RULES];
  int count = 0;
  // The calls each rule has counted, and whether its trigger has been seen:
  // written by every thread that calls through the table (the writer thread
  // too), read by hit.
  std::atomic<unsigned long> calls[MAX_RULES];
  std::atomic<bool> triggered[MAX_RULES];
  std::atomic<unsigned long> trigger_calls[MAX_RULES];
};
fault_record faults;

bool matches(const call_match& m, int entry, const char* path) {
  if (m.entry != entry) return false;
  if (!m.path[0]) return true;
  if (!path) return false;
  size_t n = strlen(path), k = strlen(m.path);
  // "PREFIX*": a last part that begins with PREFIX (names made up as the
  // run goes, a temporary's say).
  if (m.path[k - 1] == '*') {
    const char* last = strrchr(path, '/');
    last = last ? last + 1 : path;
    return strncmp(last, m.path, k - 1) == 0;
  }
  if (n < k || strcmp(path + n - k, m.path) != 0) return false;
  return n == k || path[n - k - 1] == '/';
}

// Counts the call for every rule it matches; true with *error set when one
// of them says it fails.
bool hit(int entry, const char* path, int* error) {
  bool fails = false;
  for (int i = 0; i < faults.count; ++i) {
    const rule& r = faults.rules[i];
    if (r.has_trigger && !faults.triggered[i].load(std::memory_order_relaxed)) {
      // The trigger itself does not count: the rule is about what follows.
      if (matches(r.trigger, entry, path) &&
          faults.trigger_calls[i].fetch_add(1, std::memory_order_relaxed) + 1 >= r.trigger_at)
        faults.triggered[i].store(true, std::memory_order_relaxed);
      continue;
    }
    if (!matches(r.call, entry, path)) continue;
    unsigned long n = faults.calls[i].fetch_add(1, std::memory_order_relaxed) + 1;
    if (!fails && (n == r.at || (r.onward && n > r.at))) {
      *error = r.error;
      fails = true;
    }
  }
  return fails;
}

// The path a call names: its first `const char*` argument, if it has one.
template <typename T>
const char* as_path(T value) {
  if constexpr (std::is_same_v<T, const char*>) return value;
  else return nullptr;
}
template <typename... A>
const char* path_of(A... args) {
  const char* path = nullptr;
  ((path = path ? path : as_path(args)), ...);
  return path;
}

// What a call returns when it fails, besides setting errno: -1 (or a null
// pointer) for most; the error number for the pthread calls and
// posix_spawnp; 0 for isatty, whose only answers are 1 and 0. close and
// closedir let go of what they were given even when they fail, as on Linux,
// so a failed close that is then retried shows up as the fault it is.
enum fails_with { MINUS_ONE, CODE, ZERO, RELEASES };

template <typename R>
R failure(fails_with style, int error) {
  errno = error;
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(style == CODE ? error : style == ZERO ? 0 : -1);
  }
}

template <auto MEMBER, fails_with STYLE, typename F>
struct wrap;

template <auto MEMBER, fails_with STYLE, typename R, typename... A>
struct wrap<MEMBER, STYLE, R (*)(A...)> {
  // Its place in ENTRIES, set on install (one per entry of the table: the
  // seam's, as the rules are).
  static inline int entry = 0;
  static R call(A... args) {
    int error;
    if (hit(entry, path_of(args...), &error)) {
      if (error == FAULT_STOP) raise(SIGSTOP);  // a test acts, then continues us
      if (error == FAULT_STOP) return (sys_real().*MEMBER)(args...);
      if (error == FAULT_SHORT) return R{};
      if constexpr (STYLE == RELEASES) (sys_real().*MEMBER)(args...);
      return failure<R>(STYLE, error);
    }
    return (sys_real().*MEMBER)(args...);
  }
  static void install(int index) {
    entry = index;
    sys.*MEMBER = call;
  }
};

struct entry_info {
  const char* name;
  void (*install)(int index);
};

#define FAULT_ENTRY(N, STYLE) \
  {#N, wrap<&sys_table::N, STYLE, decltype(sys_table::N)>::install}

// Every entry of the table but _exit, which has no way to fail.
const entry_info ENTRIES[] = {
    FAULT_ENTRY(openat, MINUS_ONE),
    FAULT_ENTRY(close, RELEASES),
    FAULT_ENTRY(read, MINUS_ONE),
    FAULT_ENTRY(write, MINUS_ONE),
    FAULT_ENTRY(lseek, MINUS_ONE),
    FAULT_ENTRY(fstat, MINUS_ONE),
    FAULT_ENTRY(fstatat, MINUS_ONE),
    FAULT_ENTRY(fsync, MINUS_ONE),
    FAULT_ENTRY(syncfs, MINUS_ONE),
    FAULT_ENTRY(drop_cache, MINUS_ONE),
    FAULT_ENTRY(start_writeback, MINUS_ONE),
    FAULT_ENTRY(fat_attributes, MINUS_ONE),
    FAULT_ENTRY(unlinkat, MINUS_ONE),
    FAULT_ENTRY(link_open, MINUS_ONE),
    FAULT_ENTRY(fchmod, MINUS_ONE),
    FAULT_ENTRY(ftruncate, MINUS_ONE),
    FAULT_ENTRY(fstatvfs, MINUS_ONE),
    FAULT_ENTRY(fdopendir, MINUS_ONE),
    FAULT_ENTRY(readdir, MINUS_ONE),
    FAULT_ENTRY(closedir, RELEASES),
    FAULT_ENTRY(getcwd, MINUS_ONE),
    FAULT_ENTRY(fopen, MINUS_ONE),
    FAULT_ENTRY(fdopen, MINUS_ONE),
    FAULT_ENTRY(malloc, MINUS_ONE),
    FAULT_ENTRY(pthread_mutex_init, CODE),
    FAULT_ENTRY(pthread_cond_init, CODE),
    FAULT_ENTRY(pthread_create, CODE),
    FAULT_ENTRY(isatty, ZERO),
    FAULT_ENTRY(tcgetattr, MINUS_ONE),
    FAULT_ENTRY(tcsetattr, MINUS_ONE),
    FAULT_ENTRY(posix_spawnp, CODE),
    FAULT_ENTRY(waitpid, MINUS_ONE),
    FAULT_ENTRY(clock_gettime, MINUS_ONE),
    FAULT_ENTRY(uname, MINUS_ONE),
    FAULT_ENTRY(sigaction, MINUS_ONE),
    FAULT_ENTRY(renameat, MINUS_ONE),
    FAULT_ENTRY(futimens, MINUS_ONE),
    FAULT_ENTRY(mkdirat, MINUS_ONE),
    FAULT_ENTRY(statx, MINUS_ONE),
    FAULT_ENTRY(fstatfs, MINUS_ONE),
    FAULT_ENTRY(flock, MINUS_ONE),
    FAULT_ENTRY(fcntl, MINUS_ONE),
    FAULT_ENTRY(poll, MINUS_ONE),
    FAULT_ENTRY(inotify_init1, MINUS_ONE),
    FAULT_ENTRY(inotify_add_watch, MINUS_ONE),
    FAULT_ENTRY(inotify_rm_watch, MINUS_ONE),
    FAULT_ENTRY(nanosleep, MINUS_ONE),
    FAULT_ENTRY(tcflush, MINUS_ONE),
    FAULT_ENTRY(realpath, MINUS_ONE),
    FAULT_ENTRY(getpid, MINUS_ONE),
    FAULT_ENTRY(kill, MINUS_ONE),
    FAULT_ENTRY(getrlimit, MINUS_ONE),
    FAULT_ENTRY(socket, MINUS_ONE),
    FAULT_ENTRY(bind, MINUS_ONE),
    FAULT_ENTRY(listen, MINUS_ONE),
    FAULT_ENTRY(connect, MINUS_ONE),
    FAULT_ENTRY(getsockopt, MINUS_ONE),
};
#undef FAULT_ENTRY
constexpr int ENTRY_COUNT = sizeof ENTRIES / sizeof ENTRIES[0];

struct errno_name {
  const char* name;
  int value;
};

#define E(N) {#N, N}
const errno_name ERRNO_NAMES[] = {
    E(EPERM),   E(ENOENT),  E(EINTR),     E(EIO),          E(ENXIO),
    E(E2BIG),   E(EBADF),   E(ECHILD),    E(EAGAIN),       E(ENOMEM),
    E(EACCES),  E(EFAULT),  E(EBUSY),     E(EEXIST),       E(EXDEV),
    E(ENODEV),  E(ENOTDIR), E(EISDIR),    E(EINVAL),       E(ENFILE),
    E(EMFILE),  E(ENOTTY),  E(EFBIG),     E(ENOSPC),       E(ESPIPE),
    E(EROFS),   E(EMLINK),  E(EPIPE),     E(ENAMETOOLONG), E(ENOSYS),
    E(ENOTEMPTY), E(ELOOP), E(EOVERFLOW), E(ETIMEDOUT),    E(EDQUOT),
    E(ESTALE),  E(ENOTSUP), E(ENOMEDIUM), E(ESRCH),        E(ECANCELED),
};
#undef E

int find_entry(const char* name, size_t len) {
  for (int i = 0; i < ENTRY_COUNT; ++i) {
    if (strlen(ENTRIES[i].name) == len && memcmp(ENTRIES[i].name, name, len) == 0)
      return i;
  }
  return -1;
}

// A positive decimal number that fits, or 0.
unsigned long parse_number(const char* text, size_t len) {
  if (len == 0 || len > 9) return 0;
  unsigned long n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

int parse_errno(const char* text, size_t len) {
  if (len == 4 && memcmp(text, "STOP", 4) == 0) return FAULT_STOP;
  if (len == 5 && memcmp(text, "SHORT", 5) == 0) return FAULT_SHORT;
  for (const errno_name& e : ERRNO_NAMES) {
    if (strlen(e.name) == len && memcmp(e.name, text, len) == 0) return e.value;
  }
  unsigned long n = parse_number(text, len);
  return n <= 4095 ? static_cast<int>(n) : 0;  // 0: refused, a failure is never 0
}

// NAME[:PATH] from text[0, len); *end is where it stops.
bool parse_call(const char* text, size_t len, call_match* out, size_t* end) {
  size_t name_len = 0;
  while (name_len < len && !strchr(":@+=^", text[name_len])) ++name_len;
  out->entry = find_entry(text, name_len);
  if (out->entry < 0) return false;
  size_t pos = name_len;
  out->path[0] = '\0';
  if (pos < len && text[pos] == ':') {
    size_t start = ++pos;
    while (pos < len && !strchr("@+=^", text[pos])) ++pos;
    size_t path_len = pos - start;
    if (path_len == 0 || path_len > RULE_PATH_MAX) return false;
    memcpy(out->path, text + start, path_len);
    out->path[path_len] = '\0';
  }
  *end = pos;
  return true;
}

// One rule, NAME[:PATH][@N][+][=ERRNO][^NAME[:PATH]], from text[0, len).
bool parse_rule(const char* text, size_t len, rule* out) {
  out->has_trigger = false;
  const char* caret = static_cast<const char*>(memchr(text, '^', len));
  out->trigger_at = 1;
  if (caret) {
    size_t start = static_cast<size_t>(caret - text) + 1, end = 0;
    if (!parse_call(text + start, len - start, &out->trigger, &end)) return false;
    // NAME[:PATH][@N]: the Nth call that matches.
    if (end < len - start) {
      if (text[start + end] != '@') return false;
      out->trigger_at = parse_number(text + start + end + 1, len - start - end - 1);
      if (out->trigger_at == 0) return false;
    }
    out->has_trigger = true;
    len = static_cast<size_t>(caret - text);
  }
  size_t pos = 0;
  if (!parse_call(text, len, &out->call, &pos)) return false;
  out->at = 1;
  out->onward = true;  // no @N: every call
  if (pos < len && text[pos] == '@') {
    size_t start = ++pos;
    while (pos < len && text[pos] >= '0' && text[pos] <= '9') ++pos;
    out->at = parse_number(text + start, pos - start);
    if (out->at == 0) return false;
    out->onward = false;
  }
  if (pos < len && text[pos] == '+') {
    out->onward = true;
    ++pos;
  }
  out->error = EIO;
  if (pos < len && text[pos] == '=') {
    ++pos;
    out->error = parse_errno(text + pos, len - pos);
    if (out->error == 0) return false;
    pos = len;
  }
  return pos == len;
}

}  // namespace

bool fault_install(const char* rules_text) {
  if (!rules_text) return false;
  rule rules[MAX_RULES];
  int count = 0;
  if (*rules_text) {
    for (const char* p = rules_text;; ++p) {
      size_t len = strcspn(p, ",");
      if (count == MAX_RULES || !parse_rule(p, len, &rules[count])) return false;
      ++count;
      p += len;
      if (!*p) break;
    }
  }
  fault_clear();
  for (int i = 0; i < count; ++i) faults.rules[i] = rules[i];
  faults.count = count;
  for (auto& calls : faults.calls) calls.store(0, std::memory_order_relaxed);
  for (auto& seen : faults.triggered) seen.store(false, std::memory_order_relaxed);
  for (auto& calls : faults.trigger_calls) calls.store(0, std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    ENTRIES[rules[i].call.entry].install(rules[i].call.entry);
    if (rules[i].has_trigger) ENTRIES[rules[i].trigger.entry].install(rules[i].trigger.entry);
  }
  return true;
}

void fault_clear() {
  sys = sys_real();
  faults.count = 0;
}

}  // namespace pako::platform
