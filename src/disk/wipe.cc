#include "disk/wipe.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/walk.h"
#include "volume/keep.h"

namespace pako::disk {

namespace {

// What the wipe must leave as it found it, and where it stands.
struct wipe_run {
  const wipe_target& target;
  const volume::keep& keep;
  platform::file_identity cwd;
  platform::file_identity log;
  bool have_log = false;
  // Per depth: whether something stayed in the directory being wiped at
  // that depth (another mount), so that it stays too.
  std::vector<char> kept;
};

// "A:\SUB\NAME" for an entry, made safe to show.
std::string shown_entry(const wipe_run& w, const platform::walk_entry& e) {
  std::string path = std::string(1, w.target.letter) + ":\\" + walk_entry_path(e, '\\');
  return base::shown_name(path.c_str());
}

// lost+found at the root of a mounted volume belongs to its file system
// (fsck puts what it recovers there).
bool kept_lost_found(const wipe_run& w, const platform::walk_entry& e) {
  return w.target.keep_lost_found && e.depth == 0 && S_ISDIR(e.st.st_mode) &&
         strcmp(e.name, "lost+found") == 0;
}

// The refusal walk: ends the run, before anything is deleted, when the
// volume holds what the run needs. Sees exactly what the wipe would delete.
platform::walk_step refuse_needed(void* ctx, const platform::walk_entry& e) {
  const wipe_run& w = *static_cast<const wipe_run*>(ctx);
  if (kept_lost_found(w, e) || e.other_mount) return platform::WALK_SKIP;
  platform::file_identity id = platform::identity_of(e.st);
  const char letter = w.target.letter;
  if (S_ISDIR(e.st.st_mode)) {
    if (platform::same_file(id, w.cwd))
      base::fatal("%c: is not wiped: it holds the current directory %s; nothing was deleted",
                  letter, shown_entry(w, e).c_str());
  } else if (w.have_log && platform::same_file(id, w.log)) {
    base::fatal("%c: is not wiped: it holds the open log %s; nothing was deleted", letter,
                shown_entry(w, e).c_str());
  } else if (S_ISREG(e.st.st_mode) && w.keep.pending_source(id)) {
    base::fatal("%c: is not wiped: it holds %s, still to be copied; nothing was deleted",
                letter, shown_entry(w, e).c_str());
  }
  return platform::WALK_ON;
}

void mark_kept(wipe_run& w, size_t depth) {
  if (w.kept.size() <= depth) w.kept.resize(depth + 1, 0);
  w.kept[depth] = 1;
}

// Ends the run with the wipe's own message, then the entry and the
// system's reason on a line of their own.
[[noreturn]] void wipe_failed(const wipe_run& w, const platform::walk_entry& e,
                              const char* message, int rc) {
  base::fatal("%s\n%s: %s", message, shown_entry(w, e).c_str(), strerror(rc));
}

// A file, a symbolic link or anything else that is no directory. A
// read-only file is made writable first; one with other names keeps its
// mode, which is theirs: only this name goes.
void delete_file(const wipe_run& w, const platform::walk_entry& e) {
  if (platform::entry_delete(e.dirfd, e.name) == 0) return;
  if (int rc = platform::entry_make_writable(e.dirfd, e.name)) {
    if (rc == EMLINK && platform::entry_delete_link(e.dirfd, e.name) == 0) return;
    wipe_failed(w, e, "Cannot set file writeable", rc);
  }
  if (int rc = platform::entry_delete(e.dirfd, e.name))
    wipe_failed(w, e, "Cannot delete file after R/W", rc);
}

platform::walk_step wipe_entry(void* ctx, const platform::walk_entry& e) {
  wipe_run& w = *static_cast<wipe_run*>(ctx);
  if (kept_lost_found(w, e)) return platform::WALK_SKIP;
  if (e.other_mount) {
    platform::con_printf("%s - another file system is mounted there; not wiped.\n",
                         shown_entry(w, e).c_str());
    mark_kept(w, static_cast<size_t>(e.depth));
    return platform::WALK_SKIP;
  }
  if (!S_ISDIR(e.st.st_mode)) delete_file(w, e);
  return platform::WALK_ON;
}

// A directory whose entries are all gone: it goes too, unless something
// had to stay in it.
platform::walk_step wipe_emptied(void* ctx, const platform::walk_entry& e) {
  wipe_run& w = *static_cast<wipe_run*>(ctx);
  size_t inside = static_cast<size_t>(e.depth) + 1;
  if (inside < w.kept.size() && w.kept[inside]) {
    w.kept[inside] = 0;
    mark_kept(w, static_cast<size_t>(e.depth));
  } else if (int rc = platform::entry_remove_dir(e.dirfd, e.name)) {
    wipe_failed(w, e, "Just cannot remove dir", rc);
  }
  return platform::WALK_ON;
}

// A walk that failed: the root could not be read, a directory could not be
// entered or listed, or memory ran out. The wipe's own message, then where
// and why.
void walk_failed(char letter, int rc, const std::string& where) {
  if (rc == ENOMEM) base::fatal("Error allocating memory");
  std::string path = std::string(1, letter) + ":\\" + where;
  for (char& c : path)
    if (c == '/') c = '\\';
  const std::string shown = base::shown_name(path.c_str());
  base::fatal("%s\n%s: %s", where.empty() ? "Error setting path to root" : "Error changing path!",
              shown.c_str(), strerror(rc));
}

}  // namespace

void wipe_diskette(const wipe_target& t, const volume::keep& keep) {
  platform::con_printf("Deleting all files on %c:\n", t.letter);
  // Without the root nothing could be told apart from it.
  platform::file_identity root;
  if (t.root_fd < 0 || platform::file_identify(t.root_fd, &root) != 0)
    base::fatal("Error setting path to root");
  wipe_run w{t, keep, {}, {}, false, {}};
  platform::identify_at(AT_FDCWD, ".", true, &w.cwd);
  w.have_log = base::log_handle() >= 0 && platform::file_identify(base::log_handle(), &w.log) == 0;
  std::string where;
  if (int rc = platform::tree_walk(t.root_fd, true, refuse_needed, &w, &where, nullptr,
                                   t.left_overs))
    walk_failed(t.letter, rc, where);
  if (int rc = platform::tree_walk(t.root_fd, true, wipe_entry, &w, &where, wipe_emptied,
                                   t.left_overs))
    walk_failed(t.letter, rc, where);
}

}  // namespace pako::disk
