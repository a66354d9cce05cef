#include "volume/watch.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <time.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <string>

#include "platform/process.h"
#include "platform/sys.h"
#include "volume/mount_table.h"

namespace pako::volume {

using platform::sys;

namespace {

#ifdef __linux__
constexpr int NOTES_FLAGS = IN_NONBLOCK | IN_CLOEXEC;
// Entries that come, go, are renamed or change their permissions, and the
// parent itself going: any of them may be the volume changing.
constexpr uint32_t NOTES_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Above the parent: a directory on the way renamed or removed.
constexpr uint32_t ANCESTOR_MASK =
    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
#else
constexpr int NOTES_FLAGS = 0;
constexpr uint32_t NOTES_MASK = 0;
constexpr uint32_t ANCESTOR_MASK = 0;
#endif

// The directory that holds `path` ("." for a bare name).
std::string parent_of(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  size_t keep = path.find_last_not_of('/', slash);
  return keep == std::string::npos ? "/" : path.substr(0, keep + 1);
}

// Reads every note waiting, so that only new ones wake the next poll.
void drain(int fd) {
  alignas(8) char buf[4096];
  while (sys.read(fd, buf, sizeof buf) > 0) {
  }
}

// The inotify descriptors of the watches, with what each watches. Closing
// one that still has watches waits until the system has retired them
// (14-16 ms here): a watch that stops removes its watches (which does not
// wait) and leaves its descriptor here for the next watch, and the
// process's end removes what the live ones watch before it closes them.
// Process-wide, in fixed arrays, for that clean-up; the watches of every
// drive share it (at most two live at once); main thread only.
constexpr int NOTES_KEPT = 4;
constexpr int WATCHES_KEPT = 64;  // a deeper way's watches are closed, not kept
struct notes_record {
  int fd = -1;
  bool live = false;
  int count = 0;  // of wds, or WATCHES_KEPT + 1 once some were not kept
  int wds[WATCHES_KEPT];
};
notes_record kept_notes[NOTES_KEPT];

notes_record* record_of(int fd) {
  for (notes_record& r : kept_notes)
    if (r.fd == fd && fd >= 0) return &r;
  return nullptr;
}

// Removes what the record watches: true when every watch went.
bool notes_clear(notes_record* r) {
  bool clean = r->count <= WATCHES_KEPT;
  for (int i = 0; i < r->count && i < WATCHES_KEPT; i++)
    clean = sys.inotify_rm_watch(r->fd, r->wds[i]) == 0 && clean;
  r->count = 0;
  return clean;
}

void notes_at_exit() {
  for (notes_record& r : kept_notes)
    if (r.live) notes_clear(&r);
}

int notes_take() {
  for (notes_record& r : kept_notes)
    if (r.fd >= 0 && !r.live) {
      r.live = true;
      drain(r.fd);  // the notes of its removed watches
      return r.fd;
    }
  int fd = sys.inotify_init1(NOTES_FLAGS);
  if (fd < 0) return fd;
  static bool registered = false;
  for (notes_record& r : kept_notes)
    if (r.fd < 0) {
      r = notes_record{};
      r.fd = fd;
      r.live = true;
      if (!registered) platform::proc_at_exit(notes_at_exit);
      registered = true;
      break;
    }
  return fd;
}

// Ends the watch's use of its notes: its watches removed, the descriptor
// kept for the next watch; one whose watches did not all go (a removal
// failed, or more than were kept) could wake a later wait for nothing, and
// one the table has no room for: closed.
void notes_give_back(drive_watch* w) {
  notes_record* r = record_of(w->notes);
  if (r && notes_clear(r)) r->live = false;
  else {
    if (r) *r = notes_record{};
    sys.close(w->notes);
  }
  w->notes = -1;
}

// Adds a watch of `path` to w's notes; false (the notes given up) when it
// cannot be had.
bool notes_add(drive_watch* w, const char* path, uint32_t mask) {
  int wd = sys.inotify_add_watch(w->notes, path, mask);
  if (wd < 0) {
    notes_give_back(w);
    return false;
  }
  notes_record* r = record_of(w->notes);
  // One directory met twice on the way has one watch.
  if (r && std::find(r->wds, r->wds + std::min(r->count, WATCHES_KEPT), wd) ==
               r->wds + std::min(r->count, WATCHES_KEPT)) {
    if (r->count < WATCHES_KEPT) r->wds[r->count] = wd;
    r->count = std::min(r->count + 1, WATCHES_KEPT + 1);
  }
  return true;
}

}  // namespace

drive_watch drive_watch_start(const char* folder) {
  drive_watch w;
  w.mounts = mount_table_open();
  if (!folder) return w;
  w.watches_dir = true;
  w.notes = notes_take();
  // Without it the time-out alone sees the change.
  if (w.notes >= 0) notes_add(&w, parent_of(folder).c_str(), NOTES_MASK);
  return w;
}

void drive_wait(drive_watch* w, int ms) {
  pollfd p[2];
  nfds_t n = 0;
  if (w->mounts >= 0) p[n++] = {w->mounts, POLLPRI, 0};
  if (w->notes >= 0) p[n++] = {w->notes, POLLIN, 0};
  if (n > 0 && sys.poll(p, n, ms) >= 0) {
    if (w->notes >= 0 && (p[n - 1].revents & POLLIN)) drain(w->notes);
    return;
  }
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  sys.nanosleep(&ts, nullptr);
}

drive_watch drive_watch_path(const char* dir) {
  drive_watch w = drive_watch_start(dir);
  if (!dir || w.notes < 0) return w;
  // An ancestor renamed or removed leaves the path leading elsewhere.
  for (std::string up = parent_of(parent_of(dir));; up = parent_of(up)) {
    if (!notes_add(&w, up.c_str(), ANCESTOR_MASK)) break;
    if (up == "/" || up == ".") break;
  }
  return w;
}

bool drive_changed(drive_watch* w) {
  if (w->mounts < 0 || (w->notes < 0 && w->watches_dir)) return true;
  pollfd p[2];
  nfds_t n = 0;
  p[n++] = {w->mounts, POLLPRI, 0};
  if (w->notes >= 0) p[n++] = {w->notes, POLLIN, 0};
  if (sys.poll(p, n, 0) == 0) return false;
  // Only notes that came are read away: a mount elsewhere costs no read.
  if (w->notes >= 0 && (p[1].revents & POLLIN)) drain(w->notes);
  return true;
}

void drive_watch_stop(drive_watch* w) {
  if (w->notes >= 0) notes_give_back(w);
  if (w->mounts >= 0) sys.close(w->mounts);
  *w = {};
}

}  // namespace pako::volume
