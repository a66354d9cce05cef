// What the fuzz targets share: a scratch working directory, console capture,
// logs that live in memory, and a fatal() that returns to the fuzzer instead
// of ending it.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/settings.h"
#include "platform/sys.h"
#include "run/options.h"

namespace pako::fuzz {

// Thrown by the fake sys._exit: the process would have ended here.
struct process_exit {
  int status;
};

[[noreturn]] inline void fake_exit(int status) { throw process_exit{status}; }

// Every log the code under test opened during one input, in order.
struct log_record {
  std::string name;
  int fd;  // a memfd the stream writes to (through a dup)
};

inline std::vector<log_record> logs;

// A name as the console shows it: C0, DEL and C1 as '?'. C1 raw is a byte
// 0x80..0x9F that starts no UTF-8 character nor continues one; in UTF-8
// it is U+0080..U+009F (C2 80..C2 9F), one '?' for the two bytes.
inline std::string model_shown(const std::string& name) {
  std::string out;
  const size_t n = name.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = static_cast<unsigned char>(name[i]);
    // The length a well-formed UTF-8 character starting here has, else 0.
    size_t len = 0;
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xF4) {
      len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
      for (size_t k = 1; k < len; k++) {
        const unsigned char c = i + k < n ? static_cast<unsigned char>(name[i + k]) : 0;
        if ((c & 0xC0) != 0x80) {
          len = 0;
          break;
        }
        cp = cp << 6 | (c & 0x3F);
      }
      const uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      if (len && (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) len = 0;
    }
    if (len) {
      out += cp <= 0x9F ? std::string("?") : name.substr(i, len);
      i += len;
      continue;
    }
    out += b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F) ? '?' : static_cast<char>(b);
    i++;
  }
  return out;
}

// Whether the log may be opened under this name: not empty; a writable
// plain file (not a link to one) or /dev/null, or nothing yet in a directory
// that exists.
// Why a log that log_can_open refuses is not opened, as the system says
// it: what stands there is no plain writable file, or (the stub's open)
// there is none.
inline std::string log_open_reason(const std::string& name) {
  if (name.empty()) return strerror(EISDIR);  // a drive's root, or no name
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) return strerror(errno == ENOENT ? ENOENT : errno);
  if (S_ISREG(st.st_mode)) return strerror(EACCES);
  if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
  if (S_ISLNK(st.st_mode)) return strerror(ELOOP);
  return strerror(EINVAL);
}

inline bool log_can_open(const std::string& name) {
  if (name.empty()) return false;
  struct stat st, null_st;
  if (lstat(name.c_str(), &st) == 0)
    return (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR)) ||
           (S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 &&
            st.st_rdev == null_st.st_rdev);
  if (errno != ENOENT) return false;
  size_t slash = name.rfind('/');
  std::string parent = slash == std::string::npos ? "."
                       : slash == 0               ? "/"
                                                  : name.substr(0, slash);
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where opens that create nothing go (a fuzz target may guard them).
inline int (*inner_openat)(int, const char*, int, mode_t) = nullptr;

// The only open that creates is the log's: it fails where a real one would,
// and otherwise gives a file in memory, so that no file is ever created.
inline int fake_openat(int dirfd, const char* path, int flags, mode_t mode) {
  if (!(flags & O_CREAT)) return inner_openat(dirfd, path, flags, mode);
  if (dirfd != AT_FDCWD || !log_can_open(path)) {
    errno = ENOENT;
    return -1;
  }
  int fd = memfd_create("pako-log", 0);
  if (fd < 0) abort();
  logs.push_back({path, fd});
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

inline std::string fd_contents(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()))) > 0)
    s.append(buf, static_cast<size_t>(n));
  return s;
}

// Standard output goes to a memfd, so what a run prints can be compared.
inline int console_fd = -1;

inline std::string console_take() {
  fflush(stdout);
  std::string s = fd_contents(console_fd);
  if (ftruncate(console_fd, 0) != 0) abort();
  lseek(console_fd, 0, SEEK_SET);
  return s;
}

inline std::string scratch_dir;

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// A scratch directory (under $TMPDIR) as the working directory, removed at
// the end; the console captured, the fakes installed, no drive mapped.
inline std::string setup() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") +
                        "/pako-fuzz-XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data()) || chdir(dir.data()) != 0) abort();
  scratch_dir = dir.data();
  atexit([] { nftw(scratch_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); });
  std::vector<std::string> drives;
  for (char** e = ::environ; *e; e++)
    if (strncmp(*e, "PAKO_DRIVE_", 11) == 0)
      drives.emplace_back(*e, strcspn(*e, "="));
  for (auto& d : drives) unsetenv(d.c_str());

  console_fd = memfd_create("pako-console", 0);
  if (console_fd < 0 || dup2(console_fd, 1) < 0) abort();
  setvbuf(stdout, nullptr, _IONBF, 0);

  inner_openat = platform::sys_real().openat;
  platform::sys.openat = fake_openat;
  platform::sys._exit = fake_exit;
  return scratch_dir;
}

// No log open, and every log of the last input forgotten (each input is
// a run of its own, with its own settings).
inline void reset_logs() {
  base::log_close();
  for (auto& l : logs) close(l.fd);
  logs.clear();
}

// The checks stop the fuzzer with a message that says what went wrong.
#define FUZZ_CHECK(cond, ...)                                   \
  do {                                                          \
    if (!(cond)) {                                              \
      fprintf(stderr, "check failed: %s: ", #cond);             \
      fprintf(stderr, __VA_ARGS__);                             \
      fputc('\n', stderr);                                      \
      abort();                                                  \
    }                                                           \
  } while (0)

// Bytes shown with escapes, for the messages of failed checks.
inline std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

// What both models predict of the settings: the flags, the seconds, the
// log name and every log opened, in order.
template <class Outcome>
void check_settings(const pako::base::settings& s, const Outcome& want) {
  FUZZ_CHECK(s.opt_prompt == want.prompt && s.opt_move == want.move &&
                 s.opt_wipe == want.wipe && s.opt_harder == want.harder &&
                 s.opt_list == want.list && s.opt_verify == want.verify,
             "flags %d%d%d%d%d%d", s.opt_prompt, s.opt_move, s.opt_wipe, s.opt_harder,
             s.opt_list, s.opt_verify);
  FUZZ_CHECK(s.harder_seconds == want.seconds, "seconds %d, want %lld",
             s.harder_seconds, want.seconds);
  FUZZ_CHECK(s.log_name == want.log_name, "log name \"%s\", want \"%s\"",
             shown(s.log_name).c_str(), shown(want.log_name).c_str());
  FUZZ_CHECK(logs.size() == want.opens.size(), "%zu logs opened, want %zu",
             logs.size(), want.opens.size());
  for (size_t i = 0; i < logs.size(); i++)
    FUZZ_CHECK(logs[i].name == want.opens[i], "log %zu is \"%s\", want \"%s\"",
               i, shown(logs[i].name).c_str(), shown(want.opens[i]).c_str());
}

// White space as formatted input knows it.
inline bool white(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// "%d": the value, or none (returns false). *range when it does not fit 32 bits.
inline bool read_int(const char* p, long long* value, bool* range) {
  while (white(*p)) p++;
  bool neg = *p == '-';
  if (*p == '+' || *p == '-') p++;
  if (*p < '0' || *p > '9') return false;
  long long n = 0;
  *range = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    if (n <= 10000000000LL) n = n * 10 + (*p - '0');
    else *range = true;
  }
  if (neg) n = -n;
  if (n > 2147483647LL || n < -2147483648LL) *range = true;
  *value = n;
  return true;
}

}  // namespace pako::fuzz
