// The walk of a directory named under /S: everything below it, depth first,
// each directory's entries in ascending byte order and its files before its
// subdirectories. Descriptor-relative; a symbolic link is never followed
// (so no loop can trap the walk), a directory met twice (a bind mount of an
// ancestor) is not entered again, and the target drive's own directory or
// volume, wherever it stands in the tree, is never entered.
//
// Errors are errno values: 0 is success.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace pako::volume {

class drive;
class drives;

// What the walk meets that is not taken.
enum class source_skip { LINK, NOT_REGULAR, DRIVE_ITSELF };

// What the walk tells. Tags are the visitor's: the named directory's is
// given, each subdirectory's is what enter returned.
class tree_visitor {
 public:
  virtual ~tree_visitor() = default;
  // A subdirectory of the directory `parent` (as it stood: st), about to
  // be walked; its tag.
  virtual uint32_t enter(uint32_t parent, const char* name, const struct stat& st) = 0;
  // The directory `tag` is walked whole (it could be read to its end).
  virtual void left(uint32_t tag) = 0;
  // A regular file `name` of the directory `dir`, `path` its source, opened
  // and looked at (id).
  virtual void file(uint32_t dir, const char* name, const std::string& path,
                    const platform::file_identity& id) = 0;
  // Something passed over.
  virtual void skipped(source_skip why, const std::string& path) = 0;
  // A directory or file that could not be read, with the error.
  virtual void unreadable(const std::string& path, int error) = 0;
};

// What is the target drive itself, for the walk to pass over: directories
// (device, inode), and a device whose whole file system is the drive's.
struct drive_itself {
  std::vector<std::pair<uint64_t, uint64_t>> dirs;
  uint64_t device = 0;  // 0: none
  bool is(const struct stat& st) const;
};
drive_itself drive_itself_of(const drive& d);

// Opens the directory `name` names (a host path is followed, as the user
// named it; on a drive nothing is). 0 with *fd and *st; ENOTDIR when it is
// no directory; another error number when it cannot be opened.
int source_dir_open(const drives& d, const char* name, int* fd, struct stat* st);

// The directories (device, inode) walked so far in a run: one met again,
// in a tree or named again, is not walked twice.
using walked_dirs = std::set<std::pair<uint64_t, uint64_t>>;

// Walks the directory open at fd (which stays open; st its own), whose
// source is `path` and tag `tag`, unless it was walked before (false).
// *rc is 0, or the error of a failure of the system (descriptors or memory
// ran out) with *where the path it met it at; what merely cannot be read
// is told to the visitor and the walk goes on.
bool source_tree_walk(int fd, const struct stat& st, const std::string& path, uint32_t tag,
                      const drive_itself& itself, walked_dirs* walked, tree_visitor& visitor,
                      int* rc, std::string* where);

}  // namespace pako::volume
