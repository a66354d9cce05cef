#include "platform/find.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/error.h"
#include "platform/sys.h"

namespace pako::platform {

struct found {
  std::string name;
  uint32_t size;
  uint32_t attr;
};

// A snapshot of one directory's matching entries.
struct search {
  std::vector<found> entries;
  size_t next = 0;
};

namespace {

bool match_plain(const char* p, const char* n) {
  const char* star = nullptr;  // last '*' seen, and where it began to match
  const char* resume = nullptr;
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p == '?' || *p == *n) {
      p++;
      n++;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') p++;
  return *p == 0;
}

bool is_dots(const char* name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// The hidden and system bits a FAT volume keeps for an entry, or 0.
uint32_t fat_bits(int dir, const char* name) {
  int fd = sys.openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  uint32_t bits = 0;
  if (sys.fat_attributes(fd, &bits) != 0) bits = 0;
  sys.close(fd);
  return bits & (FILE_HIDDEN | FILE_SYSTEM);  // same bits as on FAT
}

uint32_t attributes_of(const char* name, const struct stat& st) {
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_DIRECTORY;
  else a |= FILE_ARCHIVED;
  if (!(st.st_mode & S_IWUSR)) a |= FILE_READONLY;
  if (name[0] == '.' && !is_dots(name)) a |= FILE_HIDDEN;
  return a;
}

void fill(const found& f, FILEFINDBUF3* buf) {
  size_t len = std::min<size_t>(f.name.size(), 255);
  buf->cbFile = f.size;
  buf->attrFile = f.attr;
  buf->cchName = static_cast<uint8_t>(len);
  memcpy(buf->achName, f.name.data(), len);
  buf->achName[len] = 0;
}

// Opens the directory a pattern searches and gives its last part. Returns
// 0 with *fd open, or an error number.
int open_search_dir(const char* pattern, int* fd, std::string* part) {
  resolved r;
  if (int rc = name_resolve(pattern, &r)) return rc;
  if (r.drive != HOST_DRIVE) {
    *fd = r.dirfd;  // taken over
    *part = r.leaf;
    return 0;
  }
  std::string path = r.leaf;
  size_t slash = path.rfind('/');
  std::string dir = ".";
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    *part = path.substr(slash + 1);
  } else {
    *part = path;
  }
  *fd = sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return *fd < 0 ? error_from_errno() : 0;
}

// Reads the directory (taking over fd) into the snapshot.
int snapshot(int fd, const std::string& part, uint32_t mask, search* s) {
  DIR* dir = sys.fdopendir(fd);
  if (!dir) {
    int rc = error_from_errno();
    sys.close(fd);
    return rc;
  }
  const uint32_t picky = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;
  // Only a directory on FAT answers; only then is each entry asked (and
  // nothing is opened that could be a device).
  uint32_t dir_bits;
  bool fat = sys.fat_attributes(dirfd(dir), &dir_bits) == 0;
  int rc = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = sys.readdir(dir);
    if (!e) {
      if (errno) rc = error_from_errno();
      break;
    }
    if (!name_matches(part.c_str(), e->d_name)) continue;
    struct stat st;
    if (sys.fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone since the listing
    uint32_t attr = attributes_of(e->d_name, st);
    if (fat && !is_dots(e->d_name)) attr |= fat_bits(dirfd(dir), e->d_name);
    if ((attr & picky) & ~mask) continue;
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    s->entries.push_back(
        {e->d_name, size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size),
         attr});
  }
  sys.closedir(dir);
  std::sort(s->entries.begin(), s->entries.end(),
            [](const found& a, const found& b) { return a.name < b.name; });
  return rc;
}

}  // namespace

bool name_matches(const char* pattern, const char* name) {
  if (match_plain(pattern, name)) return true;
  // A trailing ".*" also takes names without a dot: "*.*" is everything.
  size_t n = strlen(pattern);
  if (n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*') {
    std::string stem(pattern, n - 2);
    return match_plain(stem.c_str(), name);
  }
  return false;
}

uint32_t DosFindFirst(const char* pattern, HDIR* h, uint32_t attr,
                      FILEFINDBUF3* buf, uint32_t len, uint32_t* count,
                      uint32_t level) {
  if (!pattern || !h || *h != HDIR_CREATE || !buf || len < sizeof *buf ||
      level != FIL_STANDARD)
    return EINVAL;
  if (count) *count = 0;
  int fd = -1;
  std::string part;
  if (int rc = open_search_dir(pattern, &fd, &part)) return rc;
  search* s = new search;
  int rc = snapshot(fd, part, attr, s);
  if (rc == 0 && s->entries.empty()) rc = ENOENT;
  if (rc) {
    delete s;
    return rc;
  }
  fill(s->entries[0], buf);
  s->next = 1;
  *h = s;
  if (count) *count = 1;
  return 0;
}

uint32_t DosFindNext(HDIR h, FILEFINDBUF3* buf, uint32_t len, uint32_t* count) {
  if (!h || !buf || len < sizeof *buf) return EINVAL;
  if (count) *count = 0;
  if (h->next >= h->entries.size()) return ENOENT;
  fill(h->entries[h->next++], buf);
  if (count) *count = 1;
  return 0;
}

uint32_t DosFindClose(HDIR h) {
  if (!h) return EINVAL;
  delete h;
  return 0;
}

}  // namespace pako::platform
