// Watching a drive for a volume change without holding anything on it.
#pragma once

namespace pako::volume {

// What a wait watches: the mount table, and for a folder volume the
// entries of its directory's parent (the folder going, coming, or changing
// its permissions). Either may be missing (-1): then the wait only times
// out, or sleeps when not even poll works.
struct drive_watch {
  int mounts = -1;
  int notes = -1;  // inotify
  bool watches_dir = false;  // notes were wanted
};

// Starts a watch; `folder` is a folder volume's directory, or null for a
// drive of mount points. Started before the drive is first looked at, so
// that no change falls between a look and the wait that follows it.
drive_watch drive_watch_start(const char* folder);
// Sleeps up to `ms` milliseconds, waking early when the watch sees a
// change; what it saw is read away, so the next wait sleeps again.
void drive_wait(drive_watch* w, int ms);
// Ends the watch without waiting: its inotify descriptor, its watches
// removed, waits for the next watch (closing one with watches blocks for
// as long as the system takes to retire them, 14-16 ms here); the
// process's end removes the watches still live before it closes them.
void drive_watch_stop(drive_watch* w);

// Starts a watch of what a look at the drive's directory `dir` goes
// through, while its volume is in use: the mount table, the entries of
// dir's parent, and every directory above it going or being renamed. For
// a null dir, the mount table alone.
drive_watch drive_watch_path(const char* dir);
// Whether the watch saw anything since it was last asked, or cannot tell
// (nothing watched): what it saw is read away. Never sleeps.
bool drive_changed(drive_watch* w);

}  // namespace pako::volume
