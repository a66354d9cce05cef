#include "disk/wipe.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/find.h"
#include "platform/error.h"
#include "platform/heap.h"
#include "base/fatal.h"
#include "base/keep.h"
#include "base/settings.h"
#include "base/shown.h"

namespace pako::disk {

namespace {

// Host paths run far past 256 characters on POSIX; a deep working directory
// must not make /W unusable.
constexpr uint32_t PATH_BUF = PATH_MAX;

constexpr uint32_t SEARCH_MASK = platform::FILE_ARCHIVED |
                                 platform::FILE_DIRECTORY |
                                 platform::FILE_READONLY;

struct dir_entry {
  char* name;
  uint8_t attr;
};

char cwd_full[PATH_BUF];  // the root test's buffer, one for the process
// The drive being wiped: set by wipe_diskette, main thread.
char wipe_letter = 0;
bool wipe_keeps_lost_found = false;

// A host name holding a separator or a colon cannot be spelled as a name on
// the drive: passed on, it would name something else ("B:X" is another
// drive's file). Such an entry is left alone, like a hidden one.
bool nameable(const char* name) { return strpbrk(name, "\\/:") == nullptr; }

// Gathers up to MAX_DIR_ENTRIES entries of the current directory into list,
// closing the search before anything is deleted. Returns the count.
uint32_t gather(dir_entry* list) {
  platform::HDIR h = platform::HDIR_CREATE;
  platform::FILEFINDBUF3 buf;
  uint32_t count = 1;
  uint32_t n = 0;
  uint32_t rc = platform::DosFindFirst("*.*", &h, SEARCH_MASK, &buf,
                                       sizeof buf, &count,
                                       platform::FIL_STANDARD);
  bool first = true;
  while (rc == 0) {
    if (nameable(buf.achName)) {
      size_t len = strlen(buf.achName) + 1;
      char* copy = static_cast<char*>(platform::mem_alloc(len));
      if (!copy)
        base::fatal(first ? "Error allocating memory"
                         : "Error allocating memory!f");
      memcpy(copy, buf.achName, len);
      list[n].name = copy;
      list[n].attr = static_cast<uint8_t>(buf.attrFile & 0xff);
      n++;
    }
    if (n == MAX_DIR_ENTRIES) break;
    first = false;
    count = 1;
    rc = platform::DosFindNext(h, &buf, sizeof buf, &count);
  }
  // DosFindFirst leaves no handle when it finds nothing.
  if (h != platform::HDIR_CREATE) platform::DosFindClose(h);
  return n;
}

// lost+found at the root of a mounted volume belongs to its file system
// (fsck puts what it recovers there): the wipe leaves it alone.
bool kept_at_root(const char* dir, const char* name, bool directory) {
  if (strcmp(dir, "\\") != 0 || !directory || strcmp(name, "lost+found") != 0)
    return false;
  return wipe_keeps_lost_found;
}

// What the wipe must leave as it found it: the volume's root (whose mount
// is the volume's own), the current directory and the open log. Set by
// wipe_diskette, main thread.
struct wipe_guard {
  platform::file_identity root;
  platform::file_identity cwd;
  platform::file_identity log;
  bool have_log = false;
};
wipe_guard guard;

// Whether name (on the current drive) is the open log. POSIX would unlink it
// under the stream and the rest of the log would go nowhere.
bool is_open_log(const char* name) {
  platform::file_identity id;
  return guard.have_log && platform::path_identify(name, &id) == 0 &&
         platform::same_file(id, guard.log);
}

// A directory on another mount than the volume's root: another file system
// or a bind mount inside the volume, which the wipe never enters.
bool foreign_mount(const char* name) {
  platform::file_identity id;
  return platform::path_identify(name, &id) == 0 && !platform::same_mount(id, guard.root);
}

void delete_file(const char* name) {
  if (is_open_log(name)) base::fatal("Cannot delete file after R/W");
  if (platform::path_delete(name) == 0) return;
  if (platform::path_make_writable(name) != 0) {
    // A read-only file with other names keeps its mode, which is theirs:
    // only this name goes.
    if (platform::last_error() == EMLINK && platform::path_delete_link(name) == 0) return;
    base::fatal("Cannot set file writeable");
  }
  if (platform::path_delete(name) != 0)
    base::fatal("Cannot delete file after R/W");
}

// "A:\SUB\NAME" for an entry of the directory `dir` ("A:\SUB").
std::string entry_path(const std::string& dir, const char* name) {
  return dir + (dir.back() == '\\' ? "" : "\\") + name;
}

// Ends the run, before anything is deleted, when the volume holds what the
// run needs: a source still to be copied, the current directory or the
// open log. Looks at exactly what the wipe would delete, from the current
// directory down (`path` names it).
void refuse_needed(const std::string& path) {
  std::vector<std::string> dirs;
  platform::HDIR h = platform::HDIR_CREATE;
  platform::FILEFINDBUF3 buf;
  uint32_t count = 1;
  uint32_t rc = platform::DosFindFirst("*.*", &h, SEARCH_MASK, &buf, sizeof buf, &count,
                                       platform::FIL_STANDARD);
  char letter = wipe_letter;
  for (; rc == 0; count = 1, rc = platform::DosFindNext(h, &buf, sizeof buf, &count)) {
    const char* name = buf.achName;
    platform::file_identity id;
    if (!nameable(name) || !strcmp(name, ".") || !strcmp(name, "..") ||
        platform::path_identify(name, &id) != 0)
      continue;
    std::string where = base::shown_name(entry_path(path, name).c_str());
    std::string why;
    if (buf.attrFile & platform::FILE_DIRECTORY) {
      if (!platform::same_mount(id, guard.root)) continue;  // never entered
      if (platform::same_file(id, guard.cwd)) why = "the current directory " + where;
      else if (!kept_at_root(path.size() == 3 ? "\\" : "", name, true))
        dirs.push_back(name);
    } else if (guard.have_log && platform::same_file(id, guard.log)) {
      why = "the open log " + where;
    } else if (base::keep_pending_source(id) >= 0) {
      why = where + ", still to be copied";
    }
    if (!why.empty()) {
      std::string message = std::string(1, letter) + ": is not wiped: it holds " + why +
                            "; nothing was deleted";
      base::fatal(message.c_str());
    }
  }
  if (h != platform::HDIR_CREATE) platform::DosFindClose(h);
  for (const std::string& d : dirs) {
    if (platform::dir_change(d.c_str()) != 0) base::fatal("Error changing path!");
    refuse_needed(entry_path(path, d.c_str()));
    if (platform::dir_change("..") != 0) base::fatal("cannot change path");
  }
}

}  // namespace

void wipe_diskette(platform::volume& target) {
  char letter = target.letter();
  wipe_letter = letter;
  wipe_keeps_lost_found = target.has_lost_found();
  platform::con_printf("Deleting all files on %c:\n", letter);

  uint32_t saved_disk = 0;
  uint32_t logical = 0;
  if (platform::DosQueryCurrentDisk(&saved_disk, &logical) != 0)
    base::fatal("Error learning disk\n");
  // One leading backslash, then the directory as the platform reports it.
  char saved_dir[PATH_BUF + 1] = "\\";
  uint32_t len = PATH_BUF;
  if (platform::DosQueryCurrentDir(saved_disk, saved_dir + 1, &len) != 0)
    base::fatal("Error learning path\n");

  guard = wipe_guard{};
  platform::path_identify(".", &guard.cwd);
  guard.have_log = base::settings.log_fd >= 0 &&
                   platform::file_identify(base::settings.log_fd, &guard.log) == 0;

  // Drive 0 is the host: a wipe that landed there would empty the host's
  // root. Only a letter's own drive is ever made current, and that is
  // checked before anything is deleted.
  uint32_t target_disk =
      letter >= 'A' && letter <= 'Z' ? static_cast<uint32_t>(letter - 'A' + 1) : 0;
  uint32_t now_disk = 0;
  if (target_disk == 0 || platform::DosSetDefaultDisk(target_disk) != 0 ||
      platform::DosQueryCurrentDisk(&now_disk, &logical) != 0 ||
      now_disk != target_disk)
    base::fatal("Error setting disk to diskette");
  const char root[] = {letter, ':', '\\', '\0'};
  if (platform::DosSetCurrentDir("\\") != 0 ||
      !platform::current_dir_full(cwd_full, sizeof cwd_full) ||
      strcasecmp(cwd_full, root) != 0)
    base::fatal("Error setting path to root");
  // Without the root's mount nothing could be told apart from it.
  if (platform::path_identify("\\", &guard.root) != 0)
    base::fatal("Error setting path to root");

  refuse_needed(root);
  wipe_dir("\\");

  if (platform::DosSetDefaultDisk(saved_disk) != 0)
    base::fatal("Error setting disk back");
  if (platform::DosSetCurrentDir(saved_dir) != 0)
    base::fatal("Error resetting path");
  target.remeasure();
}

namespace {

// wipe_dir's work; `path` names the directory ("A:\\SUB"). Returns false
// when something had to stay in it (another file system mounted below), so
// that it is kept, as the root is.
bool wipe_level(const char* name, const std::string& path) {
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return true;
  if (platform::dir_change(name) != 0) base::fatal("Error changing path!");
  // Copies a killed run left half-made: hidden, so the search misses them.
  platform::temporaries_sweep(".");

  dir_entry* list = static_cast<dir_entry*>(
      platform::mem_alloc(MAX_DIR_ENTRIES * sizeof(dir_entry)));
  if (!list) base::fatal("Error allocating memory");
  bool emptied = true;
  std::vector<std::string> kept;  // mount points left in place, by name
  // A full batch may have left entries behind: search again. Everything a
  // batch holds is gone afterwards (or the run has ended), apart from "."
  // and ".." and the mount points kept, so the next search finds fewer and
  // the loop ends.
  for (;;) {
    uint32_t n = gather(list);
    uint32_t fresh = 0;
    for (uint32_t i = n; i-- > 0;) {
      const dir_entry& e = list[i];
      bool seen = false;
      for (const std::string& k : kept) seen = seen || k == e.name;
      if (seen) {
        // told already
      } else if (kept_at_root(name, e.name, e.attr & platform::FILE_DIRECTORY)) {
        // stays
      } else if ((e.attr & platform::FILE_DIRECTORY) && strcmp(e.name, ".") &&
                 strcmp(e.name, "..") && foreign_mount(e.name)) {
        std::string where = base::shown_name(entry_path(path, e.name).c_str());
        platform::con_printf("%s - another file system is mounted there; not wiped.\n",
                             where.c_str());
        kept.push_back(e.name);
        emptied = false;
        fresh++;
      } else if (e.attr & platform::FILE_DIRECTORY) {
        if (strcmp(e.name, ".") && strcmp(e.name, "..")) fresh++;
        if (!wipe_level(e.name, entry_path(path, e.name))) emptied = false;
      } else {
        fresh++;
        delete_file(e.name);
      }
      platform::mem_free(list[i].name);
    }
    if (n < MAX_DIR_ENTRIES || fresh == 0) break;
  }
  platform::mem_free(list);

  // A failed query means a path too long for the buffer, which no root is.
  const char* full = platform::current_dir_full(cwd_full, sizeof cwd_full);
  if (full && strlen(full) >= 2 && strcasecmp(full + 2, "\\") == 0) return emptied;

  if (platform::dir_change("..") != 0) base::fatal("cannot change path");
  if (!emptied) return false;
  if (platform::dir_remove(name) != 0) base::fatal("Just cannot remove dir");
  return true;
}

}  // namespace

void wipe_dir(const char* name) {
  char letter = wipe_letter;
  std::string path = std::string(1, letter) + ":\\";
  if (strcmp(name, "\\") != 0) path += name;
  wipe_level(name, path);
}

}  // namespace pako::disk
