// The one walk of a directory tree: measuring a volume, the wipe and the
// wipe's look for what the run still needs all go through it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace pako::platform {

struct walk_state;

// An entry as a visitor is told it.
struct walk_entry {
  int dirfd;              // the directory it is in, open for *at calls
  int depth;              // of that directory: 0 for the root's own entries
  const char* name;
  const struct stat& st;  // the entry itself (a symbolic link as a link)
  // A directory on another mount than the root (another file system, a
  // bind mount); false for anything else.
  bool other_mount;
  const walk_state* at;   // where it lies, for walk_entry_path
};

// A visitor says whether to go on (descending into a directory), to pass
// over what a directory holds, or to stop the walk.
enum walk_step { WALK_ON, WALK_SKIP, WALK_STOP };
using walk_visit = walk_step (*)(void* ctx, const walk_entry& e);

// Asked of each entry of the root before it is looked at: true when the
// entry is to be passed over unseen (the filter removed it).
struct walk_filter {
  bool (*drop)(const void* context, int dirfd, const char* name);
  const void* context;
};

// Walks the tree below an open directory (which stays open), depth first.
// Each directory is listed whole before its entries are visited, so a
// visitor may delete the entry it is told (fd-relative, through e.dirfd).
// `visit` is told every entry but "." and ".."; `after`, when given, is told
// a directory the walk entered once everything below it has been visited
// (so that it can be removed, empty). Never follows a symbolic link and,
// with one_fs, never enters another mount. Holds at most three descriptors
// however deep the tree, and takes time in proportion to its size. An
// entry of the root that `filter` drops (it removed it) is not visited.
// Returns 0 (also when a visitor stopped it), or an error number (ENOMEM
// when memory ran out) with *where (when given) the path below the root of
// what could not be read ("" for the root itself).
int tree_walk(int root_fd, bool one_fs, walk_visit visit, void* ctx, std::string* where,
              walk_visit after = nullptr, const walk_filter* filter = nullptr);

// The names in the directory open at fd (which stays open) but "." and
// "..", in the order the directory gives them. 0 or an error number.
int list_names(int fd, std::vector<std::string>* names);

// The path of an entry below the walk's root, its parts joined by `sep`.
// Costs the depth: for messages.
std::string walk_entry_path(const walk_entry& e, char sep);

}  // namespace pako::platform
