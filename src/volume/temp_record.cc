#include "volume/temp_record.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "volume/lock_file.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::file_identity;
using platform::sys;

namespace {

constexpr char RECORD_PREFIX[] = "pako-temps-";
// A record is a few lines per pending temporary; anything larger is no
// record of ours.
constexpr size_t RECORD_MAX = 1 << 20;
constexpr int RECORD_TRIES = 100;

// This run's record. Main thread: made on the first temporary, kept open
// and locked until the process ends. Process-wide: the exit path, on
// either thread, removes it.
struct own_record {
  int dirfd = -1;  // the lock directory it lies in
  int fd = -1;     // open for appending, flocked
  char name[64] = {};
  std::set<std::string> pending;  // temporaries made and not yet gone
  unsigned named = 0;             // temporaries named so far
};
own_record own;

// This process's number, asked once: it names every temporary.
long own_pid() {
  static const long pid = sys.getpid();
  return pid;
}

// At the end of the run: removes the record when nothing is pending.
void release_record() {
  if (own.fd >= 0 && own.pending.empty()) sys.unlinkat(own.dirfd, own.name, 0);
}

bool same_entry_at(int dirfd, const char* name, int fd) {
  struct stat named, opened;
  return sys.fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sys.fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// A temporary's name carries its destination's, which may hold spaces and
// newlines: in a record line such bytes (and '%') are written as %XX.
std::string escaped(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c > ' ' && c != '%' && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    char hex[4];
    snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
  }
  return out;
}

std::string unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    unsigned value = 0;
    if (text[i] == '%' && i + 2 < text.size() && sscanf(text.c_str() + i + 1, "%2x", &value) == 1) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void append(int fd, const std::string& line) {
  // One write per line: a run killed midway leaves at worst an unfinished
  // last line, which proves nothing.
  (void)sys.write(fd, line.data(), line.size());
}

// The directory this run's record goes in: where its lock lies, else the
// first lock directory that opens. -1 when none does.
int record_dir() {
  int held = lock_held_dir();
  if (held >= 0) return sys.fcntl(held, F_DUPFD_CLOEXEC, 0);
  for (const std::string& dir : lock_directories()) {
    int fd = sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd >= 0) return fd;
  }
  return -1;
}

// Makes this run's record: a new file, locked before anything is in it,
// and still under its name once locked (a sweep removes empty records of
// runs that are gone, which a record not yet locked looks like).
bool record_open() {
  if (own.fd >= 0) return true;
  int dirfd = record_dir();
  if (dirfd < 0) return false;
  long pid = sys.getpid();
  for (int k = 0; k < RECORD_TRIES; k++) {
    snprintf(own.name, sizeof own.name, "%s%ld-%d", RECORD_PREFIX, pid, k);
    int fd = sys.openat(dirfd, own.name,
                        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // a run gone long ago had this pid
      break;
    }
    if (sys.flock(fd, LOCK_EX | LOCK_NB) == 0 && same_entry_at(dirfd, own.name, fd)) {
      own.dirfd = dirfd;
      own.fd = fd;
      platform::proc_at_exit(release_record);  // no record left behind
      return true;
    }
    sys.close(fd);
  }
  sys.close(dirfd);
  own.name[0] = '\0';
  return false;
}

// One entry of a record.
struct entry {
  uint64_t root_dev = 0, root_ino = 0, dev = 0, ino = 0;
  std::string name;
};

// The entries a record's text leaves pending: every "+" line not struck
// by a later "-" line. Lines that do not parse (an unfinished last one)
// prove nothing and are passed over.
std::vector<entry> pending_entries(const std::string& text) {
  std::vector<entry> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // unfinished
    std::string line = text.substr(at, end - at);
    at = end + 1;
    char name[1024];
    entry e;
    if (sscanf(line.c_str(), "+ %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %1023s",
               &e.root_dev, &e.root_ino, &e.dev, &e.ino, name) == 5 &&
        is_temporary_name(unescaped(name).c_str())) {
      e.name = unescaped(name);
      out.push_back(e);
    } else if (line.size() > 2 && line.compare(0, 2, "- ") == 0) {
      std::string gone = unescaped(line.substr(2));
      for (size_t i = 0; i < out.size(); i++)
        if (out[i].name == gone) out.erase(out.begin() + static_cast<long>(i--));
    }
  }
  return out;
}

// Reads a record that is whole: a plain file of one name, ours or root's,
// writable by nobody else. 0, or an error number.
int read_record(int fd, std::string* text) {
  struct stat st;
  if (sys.fstat(fd, &st) != 0) return error_from_errno();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 022) ||
      (st.st_uid != 0 && st.st_uid != geteuid()) || static_cast<size_t>(st.st_size) > RECORD_MAX)
    return EPERM;
  text->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = sys.read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error_from_errno();
    if (n == 0) return 0;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > RECORD_MAX) return EPERM;
  }
}

// Settles one pending entry of a dead run on this root: removes its file
// when it is still there as recorded and not needed. True when the entry
// is settled (removed, or its file gone from the name), with *bytes added.
bool settle_entry(int root_fd, const entry& e, int* removed, uint64_t* bytes,
                  const needed_files* needed) {
  struct stat st;
  if (sys.fstatat(root_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  if (!S_ISREG(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino) return true;  // not it
  // A source this run still needs stays, whatever the record says.
  if (needed && *needed && (*needed)(platform::identity_of(st))) return false;
  if (sys.unlinkat(root_fd, e.name.c_str(), 0) != 0) return false;
  (*removed)++;
  *bytes += static_cast<uint64_t>(st.st_size);
  return true;
}

// Goes through one record in dirfd: a run gone (its lock free), entries on
// this root. Returns how many files went.
int settle_record(int dirfd, const char* record, int root_fd, const struct stat& root,
                  const char* only, uint64_t* bytes, const needed_files* needed) {
  int fd = sys.openat(dirfd, record, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) fd = sys.openat(dirfd, record, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  int removed = 0;
  std::string text;
  // Held: its run lives (or another sweep is at it).
  if (sys.flock(fd, LOCK_EX | LOCK_NB) != 0 || !same_entry_at(dirfd, record, fd) ||
      read_record(fd, &text) != 0) {
    sys.close(fd);
    return 0;
  }
  size_t left = 0;
  for (const entry& e : pending_entries(text)) {
    bool here = e.root_dev == root.st_dev && e.root_ino == root.st_ino &&
                (!only || e.name == only);
    if (here && settle_entry(root_fd, e, &removed, bytes, needed))
      append(fd, "- " + escaped(e.name) + "\n");
    else left++;
  }
  if (left == 0) sys.unlinkat(dirfd, record, 0);
  sys.close(fd);
  return removed;
}

}  // namespace

void temp_record_add(int root_fd, const char* name, int fd) {
  if (!record_open()) return;
  struct stat root, st;
  if (sys.fstat(root_fd, &root) != 0 || sys.fstat(fd, &st) != 0) return;
  char line[120];
  snprintf(line, sizeof line, "+ %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " ",
           static_cast<uint64_t>(root.st_dev), static_cast<uint64_t>(root.st_ino),
           static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  append(own.fd, line + escaped(name) + "\n");
  own.pending.insert(name);
}

void temp_record_drop(const char* name) {
  if (own.fd < 0 || !own.pending.erase(name)) return;
  // Nothing pending: the record starts afresh rather than grow for ever.
  if (own.pending.empty() && ::ftruncate(own.fd, 0) == 0) return;
  append(own.fd, "- " + escaped(name) + "\n");
}

bool is_temporary_name(const char* name) {
  static const char PREFIX[] = ".pako-";
  if (strncmp(name, PREFIX, sizeof PREFIX - 1) != 0) return false;
  const char* p = name + sizeof PREFIX - 1;
  for (int part = 0; part < 2; part++) {
    const char* digits = p;
    while (*p >= '0' && *p <= '9') p++;
    if (p == digits) return false;
    if (part == 0 && *p++ != '-') return false;
  }
  // The destination's name may follow, after a "~".
  return *p == '\0' || *p == '~';
}

void temp_record_name(const char* leaf, char* out, size_t size) {
  long pid = own_pid();
  unsigned n = ++own.named;
  int len = snprintf(out, size, ".pako-%ld-%u~%s", pid > 0 ? pid : 0L, n, leaf);
  if (len < 0 || static_cast<size_t>(len) >= size || len > NAME_MAX)
    snprintf(out, size, ".pako-%ld-%u", pid > 0 ? pid : 0L, n);
}

int temp_record_settle(int root_fd, const char* name, uint64_t* bytes,
                       const needed_files* needed) {
  uint64_t ignored = 0;
  if (!bytes) bytes = &ignored;
  struct stat root;
  if (sys.fstat(root_fd, &root) != 0) return 0;
  int removed = 0;
  for (const std::string& dir : lock_directories()) {
    int dirfd = sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dirfd < 0) continue;
    int lfd = sys.openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR* list = lfd >= 0 ? sys.fdopendir(lfd) : nullptr;
    if (!list && lfd >= 0) sys.close(lfd);
    std::vector<std::string> records;
    while (list) {
      struct dirent* e = sys.readdir(list);
      if (!e) break;
      if (strncmp(e->d_name, RECORD_PREFIX, sizeof RECORD_PREFIX - 1) == 0)
        records.push_back(e->d_name);
    }
    if (list) sys.closedir(list);
    for (const std::string& r : records)
      removed += settle_record(dirfd, r.c_str(), root_fd, root, name, bytes, needed);
    sys.close(dirfd);
  }
  return removed;
}

}  // namespace pako::volume
