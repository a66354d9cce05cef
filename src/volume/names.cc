#include "volume/names.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/sys.h"
#include "volume/drive.h"
#include "volume/drives.h"
#include "volume/mount_table.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::file_identity;
using platform::sys;

namespace {

// The drive a name's "X:" prefix names, or '\0' when it has none that
// is mapped. *unusable says a mapped drive cannot be used.
char prefix_letter(const drives& d, const char* name, bool* unusable) {
  *unusable = false;
  if (!isalpha(static_cast<unsigned char>(name[0])) || name[1] != ':') return '\0';
  char letter = static_cast<char>(toupper(static_cast<unsigned char>(name[0])));
  drive_failure why;
  if (d.find(letter, &why)) return letter;
  if (why.kind == drive_failure::UNMAPPED) return '\0';
  *unusable = true;
  return letter;
}

// Turns the drive-relative text of a name into parts below the drive root,
// lexically. Returns 0 or EINVAL.
int drive_parts(const char* rest, std::vector<std::string>* parts) {
  parts->clear();
  const char* p = rest;
  while (*p) {
    const char* end = p;
    while (*end && *end != '\\' && *end != '/') end++;
    std::string part(p, end);
    if (part.find(':') != std::string::npos) return EINVAL;
    if (part == "..") {
      if (!parts->empty()) parts->pop_back();
    } else if (!part.empty() && part != ".") {
      parts->push_back(part);
    }
    p = *end ? end + 1 : end;
  }
  return 0;
}

// Opens the directory `count` parts down from the volume's root, never
// through a symbolic link: from the root the drive holds while its volume
// is in use (*borrowed then when that is *fd itself), else from a fresh one.
// Returns 0 with *fd open, or an error number.
int open_parts(const drive& v, const std::vector<std::string>& parts, size_t count, int* fd,
               bool* borrowed) {
  *borrowed = false;
  int start = v.held_root();
  int rc = 0;
  if (start >= 0) *fd = start, *borrowed = true;
  else if ((rc = v.open(fd)) != 0) return rc;
  for (size_t i = 0; i < count; i++) {
    int next;
    rc = open_child(*fd, parts[i].c_str(), &next);
    if (!*borrowed) sys.close(*fd);
    *borrowed = false;
    *fd = -1;
    if (rc) return rc;
    *fd = next;
  }
  return 0;
}

// Opens the directory a name lies in, never through a symbolic link: on a
// drive as name_resolve does; on the host one component at a time from
// "/" or from the current directory, each with O_NOFOLLOW (ELOOP where a
// link stands), so that what is checked there and what is unlinked there
// is one directory whatever is renamed meanwhile. *r as name_resolve's,
// its dirfd always the caller's to close.
int resolve_parent_nofollow(const drives& d, const char* name, resolved* r) {
  if (int rc = name_resolve(d, name, r)) return rc;
  if (r->on) return 0;
  std::string path = r->leaf;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  r->leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  r->dirfd = -1;
  return open_nofollow(dir, &r->dirfd);
}

}  // namespace

int name_resolve(const drives& d, const char* name, resolved* out) {
  *out = resolved{};
  bool unusable;
  char letter = prefix_letter(d, name, &unusable);
  if (unusable) return EINVAL;
  if (!letter) {
    out->dirfd = AT_FDCWD;
    out->leaf = name;
    return 0;
  }
  std::vector<std::string> parts;
  if (int rc = drive_parts(name + 2, &parts)) return rc;
  drive* v = d.find(letter);
  size_t dirs = parts.empty() ? 0 : parts.size() - 1;
  if (int rc = open_parts(*v, parts, dirs, &out->dirfd, &out->borrowed)) {
    out->dirfd = -1;
    return rc;
  }
  out->on = v;
  if (!parts.empty()) out->leaf = parts.back();
  return 0;
}

void resolved_close(resolved* r) {
  if (r->dirfd >= 0 && !r->borrowed) sys.close(r->dirfd);
  r->dirfd = -1;
}

int name_open_read(const drives& d, const char* name, int* h, file_identity* id) {
  *h = -1;
  resolved r;
  if (int rc = name_resolve(d, name, &r)) return rc;
  int rc = platform::file_open_read_at(r.dirfd, r.leaf.c_str(), !r.on, h, id);
  resolved_close(&r);
  return rc;
}

int name_create(const drives& d, const char* name, int* h) {
  *h = -1;
  resolved r;
  if (int rc = name_resolve(d, name, &r)) return rc;
  int rc = platform::file_create_at(r.dirfd, r.leaf.c_str(), r.on != nullptr, h);
  resolved_close(&r);
  return rc;
}

int name_open_log(const drives& d, const char* name, int* h, const platform::log_place* place) {
  *h = -1;
  resolved r;
  if (int rc = name_resolve(d, name, &r)) return rc;
  int rc = platform::log_open_at(r.dirfd, r.leaf.c_str(), h, place);
  resolved_close(&r);
  return rc;
}

int name_identify(const drives& d, const char* name, file_identity* id) {
  resolved r;
  if (int rc = name_resolve(d, name, &r)) return rc;
  int rc = platform::identify_at(r.dirfd, r.leaf.c_str(), !r.on, id);
  resolved_close(&r);
  return rc;
}

bool name_exists(const drives& d, const char* name) {
  resolved r;
  if (name_resolve(d, name, &r) != 0) return false;
  struct stat st;
  bool found = r.leaf.empty() ||
               sys.fstatat(r.dirfd, r.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  resolved_close(&r);
  return found;
}

int name_delete(const drives& d, const char* name) {
  resolved r;
  if (int rc = name_resolve(d, name, &r)) return rc;
  int rc = EISDIR;
  struct stat st;
  if (!r.leaf.empty()) rc = platform::entry_delete(r.dirfd, r.leaf.c_str(), &st);
  if (rc == 0 && r.on) r.on->note_removed(st);
  resolved_close(&r);
  return rc;
}

int name_delete_unchanged(const drives& d, const char* name,
                          const platform::file_identity& expected) {
  resolved r;
  if (int rc = resolve_parent_nofollow(d, name, &r)) return rc;
  int rc = 0;
  struct stat st;
  const char* leaf = r.leaf.c_str();
  if (!*leaf) rc = EISDIR;
  // The entry as it stands now, in the directory it is unlinked from. A
  // host name's last part may be a link: it is checked by what it names
  // and goes itself, as name_delete does.
  else if (sys.fstatat(r.dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) rc = error_from_errno();
  struct stat named = st;
  if (rc == 0 && !r.on && S_ISLNK(st.st_mode) && sys.fstatat(r.dirfd, leaf, &named, 0) != 0)
    rc = error_from_errno();
  if (rc == 0 && !platform::same_state(platform::identity_of(named), expected)) rc = ESTALE;
  if (rc == 0 && S_ISDIR(st.st_mode)) rc = EISDIR;
  if (rc == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) rc = EACCES;
  // Between that look and the unlink only whoever may change this one
  // directory can put another file under the name.
  if (rc == 0 && sys.unlinkat(r.dirfd, leaf, 0) != 0) rc = error_from_errno();
  if (rc == 0 && r.on) r.on->note_removed(st);
  resolved_close(&r);
  return rc;
}

int name_remove_empty_dir(const drives& d, const char* name) {
  std::string path = name;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  resolved r;
  if (int rc = resolve_parent_nofollow(d, path.c_str(), &r)) return rc;
  int rc = r.leaf.empty() || r.leaf == "." || r.leaf == ".." ? EINVAL
                                                              : platform::entry_remove_dir(r.dirfd, r.leaf.c_str());
  resolved_close(&r);
  return rc;
}

}  // namespace pako::volume
