#include "volume/temp_record.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/sys.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::sys;

namespace {

constexpr char PREFIX[] = ".pako-";
constexpr char MARK_PREFIX[] = ".pako-run-";
constexpr size_t TOKEN_LEN = 12;  // hex digits: 48 random bits

// This run's token and mark. Main thread; the exit path (either thread)
// removes the mark.
struct own_record {
  char token[TOKEN_LEN + 1] = {};
  unsigned named = 0;             // temporaries named so far
  std::set<std::string> pending;  // named in the marked root, not yet gone
  int mark_root = -1;             // the root the mark stands in (the drive's), -1: none
  struct stat mark_root_st = {};
  int tried_root = -1;            // the root a mark was last made in or tried, -1: none
  bool cleanup = false;           // removal registered with proc_exit
};
own_record own;

// 48 bits from the system's random source, else from the clocks and the
// pid: another run's token is another.
const char* own_token() {
  if (own.token[0]) return own.token;
  unsigned char bytes[6] = {};
  int fd = sys.openat(AT_FDCWD, "/dev/urandom", O_RDONLY | O_CLOEXEC, 0);
  bool got = fd >= 0 && sys.read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
  if (fd >= 0) sys.close(fd);
  if (!got) {
    timespec a{}, b{};
    sys.clock_gettime(CLOCK_REALTIME, &a);
    sys.clock_gettime(CLOCK_MONOTONIC, &b);
    uint64_t x = static_cast<uint64_t>(a.tv_nsec) * 0x9e3779b97f4a7c15ull ^
                 static_cast<uint64_t>(a.tv_sec) << 20 ^ static_cast<uint64_t>(b.tv_nsec) ^
                 static_cast<uint64_t>(sys.getpid()) << 32;
    for (unsigned char& c : bytes) c = static_cast<unsigned char>(x >>= 8);
  }
  for (size_t i = 0; i < sizeof bytes; i++) snprintf(own.token + 2 * i, 3, "%02x", bytes[i]);
  return own.token;
}

std::string mark_name(const std::string& token) { return MARK_PREFIX + token; }

bool is_hex_token(const char* p) {
  for (size_t i = 0; i < TOKEN_LEN; i++)
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
  return true;
}

// The token of a temporary's name ("" for any other name).
std::string token_of(const char* name) {
  if (!is_temporary_name(name)) return "";
  return std::string(name + sizeof PREFIX - 1, TOKEN_LEN);
}

// The token of a mark's name ("" for any other name).
std::string mark_token(const char* name) {
  const size_t n = sizeof MARK_PREFIX - 1;
  if (strncmp(name, MARK_PREFIX, n) != 0 || strlen(name) != n + TOKEN_LEN ||
      !is_hex_token(name + n))
    return "";
  return std::string(name + n, TOKEN_LEN);
}

bool same_root(int fd) {
  struct stat st;
  return own.mark_root == fd && sys.fstat(fd, &st) == 0 && st.st_dev == own.mark_root_st.st_dev &&
         st.st_ino == own.mark_root_st.st_ino;
}

void remove_at_exit() {
  if (own.tried_root >= 0) temp_marker_remove(own.tried_root);
}

// Whether the mark of `token` stands in root_fd, made by the owner of the
// temporary `st` (and by a user whose left-overs this run may remove: its
// own, root's; any, when it runs as root). A mark of another owner proves
// nothing of the file.
bool marked(int root_fd, const std::string& token, const struct stat& st) {
  struct stat m;
  if (token.empty() || token == own_token() ||
      sys.fstatat(root_fd, mark_name(token).c_str(), &m, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(m.st_mode))
    return false;
  const uid_t me = geteuid();
  return m.st_uid == st.st_uid && (m.st_uid == me || m.st_uid == 0 || me == 0);
}

// Removes the temporary `name` of root_fd when it is a left-over: its mark
// there, no source the run needs. True when it went, with *bytes added.
bool remove_left_over(int root_fd, const char* name, uint64_t* bytes, const needed_files* needed) {
  struct stat st;
  if (sys.fstatat(root_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  if (!marked(root_fd, token_of(name), st)) return false;
  // A source this run still needs stays, whatever the mark says.
  if (needed && *needed && (*needed)(platform::identity_of(st))) return false;
  if (sys.unlinkat(root_fd, name, 0) != 0) return false;
  *bytes += static_cast<uint64_t>(st.st_size);
  return true;
}

// The names in the root open at root_fd.
std::vector<std::string> root_names(int root_fd) {
  std::vector<std::string> names;
  int fd = sys.openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  DIR* list = fd >= 0 ? sys.fdopendir(fd) : nullptr;
  if (!list) {
    if (fd >= 0) sys.close(fd);
    return names;
  }
  while (struct dirent* e = sys.readdir(list)) names.push_back(e->d_name);
  sys.closedir(list);
  return names;
}

}  // namespace

void temp_record_begin() { own_token(); }

bool is_temporary_name(const char* name) {
  const size_t n = sizeof PREFIX - 1;
  if (strncmp(name, PREFIX, n) != 0 || strnlen(name + n, TOKEN_LEN) < TOKEN_LEN ||
      !is_hex_token(name + n) || name[n + TOKEN_LEN] != '-')
    return false;
  const char* p = name + n + TOKEN_LEN + 1;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') p++;
  // The destination's name may follow, after a "~".
  return p > digits && (*p == '\0' || *p == '~');
}

void temp_record_name(const char* leaf, char* out, size_t size) {
  const char* token = own_token();
  unsigned n = ++own.named;
  int len = snprintf(out, size, "%s%s-%u~%s", PREFIX, token, n, leaf);
  if (len < 0 || static_cast<size_t>(len) >= size || len > NAME_MAX)
    snprintf(out, size, "%s%s-%u", PREFIX, token, n);
}

int temp_mark(int root_fd) {
  if (same_root(root_fd)) return 0;
  const std::string name = mark_name(own_token());
  // Looked at again when the run leaves this root, also should the make
  // fail: a file system that says so may have made it all the same.
  own.tried_root = root_fd;
  if (!own.cleanup) platform::proc_at_exit(remove_at_exit);
  own.cleanup = true;
  int fd = sys.openat(root_fd, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) {
    sys.close(fd);
  } else {
    int rc = error_from_errno();
    struct stat st;
    // Made by this run on an earlier visit, and left there.
    if (rc != EEXIST || sys.fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      return rc;
  }
  own.mark_root = root_fd;
  sys.fstat(root_fd, &own.mark_root_st);
  own.pending.clear();
  // A signal removes it after the temporaries; the end of the run too.
  platform::signals_set_mark(root_fd, name.c_str());
  return 0;
}

void temp_record_add(const char* name) { own.pending.insert(name); }

void temp_record_drop(const char* name) { own.pending.erase(name); }

void temp_marker_remove(int root_fd) {
  if (root_fd < 0 || root_fd != own.tried_root) return;  // no mark made or tried there
  own.tried_root = -1;
  // A temporary of this run still there (one that could not be removed)
  // keeps the mark: what proves it a left-over. Looked for on the volume
  // itself, not in what the run noted: a mark a failed create left behind
  // goes too.
  const std::string token = own_token();
  bool left = false;
  for (const std::string& n : root_names(root_fd)) left |= token_of(n.c_str()) == token;
  if (own.mark_root == root_fd) {
    platform::signals_clear_mark();
    own.pending.clear();
    own.mark_root = -1;
  }
  if (!left) sys.unlinkat(root_fd, mark_name(token).c_str(), 0);
}

int temp_record_settle(int root_fd, const char* name, uint64_t* bytes,
                       const needed_files* needed) {
  uint64_t ignored = 0;
  if (!bytes) bytes = &ignored;
  if (name) return remove_left_over(root_fd, name, bytes, needed) ? 1 : 0;
  int removed = 0;
  std::vector<std::string> names = root_names(root_fd);
  std::set<std::string> marks, kept;
  for (const std::string& n : names) {
    std::string token = mark_token(n.c_str());
    if (!token.empty() && token != own_token()) marks.insert(token);
  }
  if (marks.empty()) return 0;
  for (const std::string& n : names) {
    std::string token = token_of(n.c_str());
    if (token.empty() || !marks.count(token)) continue;
    if (remove_left_over(root_fd, n.c_str(), bytes, needed)) removed++;
    else kept.insert(token);
  }
  // A mark with nothing left to prove goes too.
  for (const std::string& token : marks)
    if (!kept.count(token)) sys.unlinkat(root_fd, mark_name(token).c_str(), 0);
  return removed;
}

}  // namespace pako::volume
