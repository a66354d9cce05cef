// The sources of a run under /S: a directory named is walked
// (volume/source_tree.h) and everything admissible in it entered, each file
// with its directory; what is passed over is said and noted.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "platform/files.h"
#include "run/loading.h"
#include "volume/drive.h"
#include "volume/drives.h"

namespace pako::run {

using base::NO_DIR;

namespace {

// A line of what is passed over, on the console and in the log.
void say(const char* format, const std::string& path) {
  std::string shown = base::shown_name(path.c_str());
  platform::con_printf(format, shown.c_str());
  base::log_printf(format, shown.c_str());
}

base::dir_entry dir_of(uint32_t parent, const struct stat& st) {
  base::dir_entry d;
  d.parent = parent;
  d.mode = st.st_mode & 07777;
  d.mtime = st.st_mtim;
  return d;
}

class table_filler : public volume::tree_visitor {
 public:
  explicit table_filler(loading& l) : load_(l) {}

  uint32_t add(uint32_t parent, const char* name, const char* source, const struct stat& st) {
    uint32_t d = load_.run.table.add_dir(dir_of(parent, st), name, source);
    if (d == NO_DIR) base::fatal("Out of memory during load_file_info");
    holds_.resize(d + 1, 0);
    return d;
  }

  uint32_t enter(uint32_t parent, const char* name, const struct stat& st) override {
    return add(parent, name, nullptr, st);
  }

  void left(uint32_t d) override {
    base::file_table& table = load_.run.table;
    // Nothing in it is copied: made on a volume all the same, so that the
    // volumes copied back give the tree.
    if (!holds_[d] && table.dirs[d].name[0]) {
      platform::file_identity none;
      load_.admit(table.dirs[d].name, none, 0, d, base::file_entry::EMPTY_DIR);
    }
    const uint32_t up = table.dirs[d].parent;
    if (up != NO_DIR && up < holds_.size()) holds_[up] = 1;
  }

  void file(uint32_t d, const char* name, const std::string& path,
            const platform::file_identity& id) override {
    const uint64_t length = static_cast<uint64_t>(id.size);
    if (base::log_is(id.dev, id.ino)) {
      say("%s is the log file - not copied\n", path);
      return;
    }
    if (length > load_.run.limits.max_file_size) {
      load_.run.account.passed_over(base::passed_reason::OVER_LIMIT, path);
      return;
    }
    if (load_.admit(name, id, length, d, base::file_entry::FOUND)) holds_[d] = 1;
  }

  void skipped(volume::source_skip why, const std::string& path) override {
    switch (why) {
      case volume::source_skip::LINK:
        say("%s is a symbolic link - not copied\n", path);
        load_.run.account.passed_over(base::passed_reason::LINK, path);
        break;
      case volume::source_skip::NOT_REGULAR:
        say("%s is not a regular file - not copied\n", path);
        load_.run.account.passed_over(base::passed_reason::NOT_REGULAR, path);
        break;
      case volume::source_skip::DRIVE_ITSELF:
        say("%s is the target drive - not copied\n", path);
        load_.run.account.passed_over(base::passed_reason::DRIVE_ITSELF, path);
        break;
    }
  }

  void unreadable(const std::string& path, int error) override {
    say("%s cannot be read - not copied\n", path);
    load_.run.account.not_copied(path, std::string("it cannot be read: ") + strerror(error));
  }

 private:
  loading& load_;
  std::vector<char> holds_;  // per directory: something in it is copied
};

// The name a named directory has on the volume: its last part, "" for one
// whose contents go where it stands ("/", ".", "..", a drive's root).
std::string volume_name_of(const std::string& arg) {
  std::string s = arg;
  if (s.size() >= 2 && s[1] == ':') s = s.substr(2);
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  size_t cut = s.find_last_of("/\\");
  std::string leaf = cut == std::string::npos ? s : s.substr(cut + 1);
  return leaf == "." || leaf == ".." ? "" : leaf;
}

// The source text a named directory's files are reached by: the argument
// without separators at its end (but "/" and "A:\" as they are).
std::string source_of(const std::string& arg) {
  std::string s = arg;
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') &&
         !(s.size() == 3 && s[1] == ':'))
    s.pop_back();
  return s;
}

}  // namespace

bool load_tree(loading& load, const char* arg) {
  int fd;
  struct stat st;
  int rc = volume::source_dir_open(load.run.drives, arg, &fd, &st);
  if (rc == ENOTDIR || rc == ENOENT) return false;
  if (rc) {
    if (platform::error_is_shortage(rc))
      base::fatal("Cannot look at %s: %s", base::shown_name(arg).c_str(), strerror(rc));
    // A directory that cannot be opened, or something that cannot be
    // looked at: a file then says so in its turn.
    if (rc != EACCES && rc != EPERM && rc != EIO) return false;
    table_filler(load).unreadable(arg, rc);
    return true;
  }
  table_filler filler(load);
  const std::string source = source_of(arg);
  if (load.itself.is(st)) {
    filler.skipped(volume::source_skip::DRIVE_ITSELF, source);
    platform::file_close(fd);
    return true;
  }
  load.walk++;
  uint32_t top = filler.add(load.target_dir, volume_name_of(arg).c_str(), source.c_str(), st);
  std::string where;
  volume::source_tree_walk(fd, st, source, top, load.itself, &load.walked, filler, &rc, &where);
  platform::file_close(fd);
  if (rc)
    base::fatal("Cannot look at %s: %s", base::shown_name(where.c_str()).c_str(), strerror(rc));
  return true;
}

void load_target(loading& load, const char* drive_arg) {
  base::file_table& table = load.run.table;
  const char letter = drive_arg[0];
  if (volume::drive* d = load.run.drives.find(static_cast<char>(toupper(letter))))
    load.itself = volume::drive_itself_of(*d);
  uint32_t dir = NO_DIR;
  std::vector<uint32_t> chain;
  const char* p = drive_arg + 2;
  while (*p) {
    const char* end = p;
    while (*end && *end != '\\' && *end != '/') end++;
    std::string part(p, end);
    p = *end ? end + 1 : end;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!chain.empty()) chain.pop_back();
      dir = chain.empty() ? NO_DIR : chain.back();
      continue;
    }
    if (part.find(':') != std::string::npos)
      base::fatal("%s is no path on drive %c: a part of it holds a colon",
                  base::shown_name(drive_arg).c_str(), toupper(letter));
    base::dir_entry d;
    d.parent = dir;
    d.target = true;
    dir = table.add_dir(d, part.c_str());
    if (dir == NO_DIR) base::fatal("Out of memory during load_file_info");
    chain.push_back(dir);
  }
  load.target_dir = dir;
}

}  // namespace pako::run
