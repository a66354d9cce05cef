#include "volume/wildcards.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/error.h"
#include "platform/match.h"
#include "platform/sys.h"
#include "volume/file_system.h"
#include "volume/names.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::sys;

namespace {

// Opens the directory a pattern names and gives its last part. Returns 0
// with *fd open, or an error number.
int open_pattern_dir(const drives& d, const char* pattern, int* fd, std::string* part) {
  resolved r;
  if (int rc = name_resolve(d, pattern, &r)) return rc;
  if (r.on) {
    // Taken over; the volume's own root is not ours to close.
    *fd = r.borrowed ? sys.fcntl(r.dirfd, F_DUPFD_CLOEXEC, 0) : r.dirfd;
    *part = r.leaf;
    return *fd < 0 ? error_from_errno() : 0;
  }
  size_t slash = r.leaf.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : r.leaf.substr(0, slash);
  *part = slash == std::string::npos ? r.leaf : r.leaf.substr(slash + 1);
  *fd = sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  return *fd < 0 ? error_from_errno() : 0;
}

// The names of the plain entries of a directory (no directories, no hidden
// names) that match `part`, in ascending byte order. Takes fd over.
std::vector<std::string> matching_files(int fd, const std::string& part, bool with_dirs) {
  std::vector<std::string> names;
  DIR* dir = sys.fdopendir(fd);
  if (!dir) {
    sys.close(fd);
    return names;
  }
  // Only a directory on FAT answers; only then is each entry asked (and
  // nothing is opened that could be a device).
  bool fat = fat_attributes_known(dirfd(dir));
  while (struct dirent* e = sys.readdir(dir)) {
    struct stat st;
    if (e->d_name[0] == '.' || !platform::name_matches(part.c_str(), e->d_name) ||
        sys.fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (S_ISDIR(st.st_mode) && !with_dirs) || (fat && fat_hidden(dirfd(dir), e->d_name)))
      continue;
    names.push_back(e->d_name);
  }
  sys.closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Appends the plain files a pattern matches; false when it matches none.
bool expand(const drives& d, const std::string& arg, bool with_dirs,
            std::vector<std::string>* out) {
  size_t wild = arg.find_first_of("*?");
  size_t sep = arg.find_last_of("\\/:", wild);
  std::string prefix = sep == std::string::npos ? "" : arg.substr(0, sep + 1);
  int fd = -1;
  std::string part;
  if (open_pattern_dir(d, arg.c_str(), &fd, &part) != 0) return false;
  std::vector<std::string> names = matching_files(fd, part, with_dirs);
  for (const std::string& n : names) out->push_back(prefix + n);
  return !names.empty();
}

}  // namespace

std::vector<std::string> expand_arguments(const drives& d, int argc, char** argv,
                                          bool with_dirs) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) {
    const char* a = argv[i];
    if (i == 0 || !strpbrk(a, "*?") || name_exists(d, a) || !expand(d, a, with_dirs, &args))
      args.push_back(a);
  }
  return args;
}

}  // namespace pako::volume
