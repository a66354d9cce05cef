// Emptying the target volume under /W.
#pragma once

namespace pako::platform {
struct walk_filter;
}  // namespace pako::platform

namespace pako::volume {
class keep;
}  // namespace pako::volume

namespace pako::disk {

// The volume to wipe.
struct wipe_target {
  char letter;           // the drive, for the messages
  int root_fd;           // the volume's root, open; the wipe does not close it
  bool keep_lost_found;  // a mounted volume: lost+found at its root stays
  // What a walk of the root passes over (a dead run's left-overs, removed).
  const platform::walk_filter* left_overs = nullptr;
};

// Deletes everything on the volume below its root: files of every name,
// directories (after what they hold), symbolic links as links, never
// followed. Other mounts inside the volume are left alone, each with a
// line. Before anything is deleted, ends the run when the volume holds what
// the run still needs (a source still to be copied, the current directory,
// the open log; `keep` knows the sources). Every failure ends the run
// through fatal.
void wipe_diskette(const wipe_target& t, const volume::keep& keep);

}  // namespace pako::disk
