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

// Inotify descriptors that no watch uses, their watches removed. Closing
// one that had watches waits until the system has retired them (14-16 ms
// here), which would delay the run each time a volume comes or goes; so a
// watch that stops leaves its descriptor here for the next one, and the
// process's end closes them. Process-wide: the watches of both kinds and
// of every drive share them (at most two live at once); main thread only.
constexpr int IDLE_NOTES = 4;
int idle_notes[IDLE_NOTES] = {-1, -1, -1, -1};

int notes_take() {
  for (int& fd : idle_notes) {
    if (fd < 0) continue;
    int taken = fd;
    fd = -1;
    drain(taken);  // the notes of its removed watches
    return taken;
  }
  return sys.inotify_init1(NOTES_FLAGS);
}

bool notes_keep(int notes) {
  for (int& fd : idle_notes)
    if (fd < 0) return fd = notes, true;
  return false;
}

// Removes the watch's watches and keeps its descriptor for the next one.
// A removal that fails leaves a watch that could wake a later wait for
// nothing: that descriptor is closed after all.
void notes_give_back(drive_watch* w) {
  bool clean = true;
  for (int wd : w->watches) clean = sys.inotify_rm_watch(w->notes, wd) == 0 && clean;
  if (!clean || !notes_keep(w->notes)) sys.close(w->notes);
  w->notes = -1;
  w->watches.clear();
}

// Adds a watch of `path` to w's notes; false (the notes given up) when it
// cannot be had.
bool notes_add(drive_watch* w, const char* path, uint32_t mask) {
  int wd = sys.inotify_add_watch(w->notes, path, mask);
  if (wd >= 0) {
    // One directory met twice on the way has one watch.
    if (std::find(w->watches.begin(), w->watches.end(), wd) == w->watches.end())
      w->watches.push_back(wd);
    return true;
  }
  notes_give_back(w);
  return false;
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
    if (w->notes >= 0) drain(w->notes);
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
  if (w->notes >= 0) drain(w->notes);
  return true;
}

void drive_watch_stop(drive_watch* w) {
  if (w->notes >= 0) notes_give_back(w);
  if (w->mounts >= 0) sys.close(w->mounts);
  *w = {};
}

}  // namespace pako::volume
