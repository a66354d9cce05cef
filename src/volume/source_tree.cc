#include "volume/source_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "platform/error.h"
#include "platform/sys.h"
#include "platform/walk.h"
#include "volume/drive.h"
#include "volume/mount_table.h"
#include "volume/names.h"
#include "volume/volume_kind.h"

namespace pako::volume {

using platform::error_from_errno;
using platform::sys;

bool drive_itself::is(const struct stat& st) const {
  if (device && static_cast<uint64_t>(st.st_dev) == device) return true;
  std::pair<uint64_t, uint64_t> id{st.st_dev, st.st_ino};
  return std::find(dirs.begin(), dirs.end(), id) != dirs.end();
}

drive_itself drive_itself_of(const drive& d) {
  drive_itself self;
  if (d.kind().kind() == drive_kind::DEVICE) self.device = d.kind().device();
  struct stat st;
  // The directory itself, and what is mounted on it now.
  for (int flags : {AT_SYMLINK_NOFOLLOW, 0})
    if (sys.fstatat(AT_FDCWD, d.place().c_str(), &st, flags) == 0 && S_ISDIR(st.st_mode))
      self.dirs.push_back({st.st_dev, st.st_ino});
  volume_id id;
  if (d.present(&id) == 0) self.dirs.push_back({id.dev, id.ino});
  return self;
}

int source_dir_open(const drives& d, const char* name, int* fd, struct stat* st) {
  *fd = -1;
  resolved r;
  if (int rc = name_resolve(d, name, &r)) return rc;
  int rc = 0;
  if (!r.on) {
    *fd = sys.openat(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (*fd < 0) rc = error_from_errno();
  } else if (r.leaf.empty()) {
    *fd = sys.fcntl(r.dirfd, F_DUPFD_CLOEXEC, 0);
    if (*fd < 0) rc = error_from_errno();
  } else {
    rc = open_child(r.dirfd, r.leaf.c_str(), fd);
  }
  resolved_close(&r);
  if (rc == 0 && sys.fstat(*fd, st) != 0) rc = error_from_errno();
  if (rc && *fd >= 0) {
    sys.close(*fd);
    *fd = -1;
  }
  return rc;
}

namespace {

struct tree_walk_run {
  const drive_itself& itself;
  tree_visitor& visitor;
  std::string* where;
  walked_dirs& walked;
};

std::string joined(const std::string& path, const char* name) {
  if (path.empty()) return name;
  return path.back() == '/' ? path + name : path + "/" + name;
}

// The names in the directory open at fd but "." and "..", sorted.
int sorted_names(int fd, std::vector<std::string>* names) {
  int rc = platform::list_names(fd, names);
  std::sort(names->begin(), names->end());
  return rc;
}

// A failure of the system ends the walk; anything else is the visitor's to
// hear, and the walk goes on.
int trouble(tree_walk_run& w, const std::string& path, int rc) {
  if (platform::error_is_shortage(rc)) {
    *w.where = path;
    return rc;
  }
  w.visitor.unreadable(path, rc);
  return 0;
}

int walk_dir(tree_walk_run& w, int fd, const std::string& path, uint32_t tag) {
  std::vector<std::string> names;
  if (int rc = sorted_names(fd, &names)) return trouble(w, path, rc);
  std::vector<std::pair<std::string, struct stat>> subdirs;
  for (const std::string& name : names) {
    const std::string sub = joined(path, name.c_str());
    struct stat st;
    if (sys.fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int rc = error_from_errno();
      if (rc == ENOENT) continue;  // gone since the listing
      if (int bad = trouble(w, sub, rc)) return bad;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      w.visitor.skipped(source_skip::LINK, sub);
    } else if (S_ISDIR(st.st_mode)) {
      if (w.itself.is(st)) w.visitor.skipped(source_skip::DRIVE_ITSELF, sub);
      else subdirs.push_back({name, st});
    } else if (!S_ISREG(st.st_mode)) {
      w.visitor.skipped(source_skip::NOT_REGULAR, sub);
    } else {
      int h;
      platform::file_identity id;
      int rc = platform::file_open_read_at(fd, name.c_str(), false, &h, &id);
      if (rc == ENOENT) continue;
      if (rc == ELOOP) {  // replaced by a link since it was looked at
        w.visitor.skipped(source_skip::LINK, sub);
        continue;
      }
      if (rc) {
        if (int bad = trouble(w, sub, rc)) return bad;
        continue;
      }
      sys.close(h);
      if (!S_ISREG(id.mode)) w.visitor.skipped(source_skip::NOT_REGULAR, sub);
      else w.visitor.file(tag, name.c_str(), sub, id);
    }
  }
  for (auto& [name, st] : subdirs) {
    const std::string sub = joined(path, name.c_str());
    if (!w.walked.insert({st.st_dev, st.st_ino}).second) continue;  // met before
    int child;
    int rc = open_child(fd, name.c_str(), &child);
    if (rc == ENOENT) continue;
    if (rc == ELOOP) {
      w.visitor.skipped(source_skip::LINK, sub);
      continue;
    }
    if (rc) {
      if (int bad = trouble(w, sub, rc)) return bad;
      continue;
    }
    struct stat now;
    if (sys.fstat(child, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      sys.close(child);  // swapped since it was looked at: not the one listed
      continue;
    }
    uint32_t sub_tag = w.visitor.enter(tag, name.c_str(), st);
    rc = walk_dir(w, child, sub, sub_tag);
    sys.close(child);
    if (rc) return rc;
  }
  w.visitor.left(tag);
  return 0;
}

}  // namespace

bool source_tree_walk(int fd, const struct stat& st, const std::string& path, uint32_t tag,
                      const drive_itself& itself, walked_dirs* walked, tree_visitor& visitor,
                      int* rc, std::string* where) {
  *rc = 0;
  if (!walked->insert({st.st_dev, st.st_ino}).second) return false;
  tree_walk_run w{itself, visitor, where, *walked};
  *rc = walk_dir(w, fd, path, tag);
  return true;
}

}  // namespace pako::volume
