#include "disk/change.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "disk/wipe.h"
#include "platform/console.h"
#include "platform/process.h"
#include "volume/drive.h"
#include "volume/in_drive.h"
#include "volume/keep.h"
#include "volume/lock.h"
#include "volume/space.h"
#include "volume/watch.h"

namespace pako::disk {
namespace {

// The user changes the diskette and says so with a key; D opens a shell
// first (to format a diskette, say) and asks again afterwards.
void prompt_for_diskette(char letter) {
  for (;;) {
    platform::con_printf("Insert new diskette in drive %c:\n", letter);
    platform::con_printf("Hit <D> for %s, CTRL-C to abort, or any other key to continue\n",
                         platform::shell_label());
    int key = base::read_key();
    platform::con_printf("\n");
    if (key != 'D') return;
    platform::con_printf("Type exit when ready\n");
    platform::run_shell();  // a shell that cannot start just brings the prompt back
  }
}

// How long the watch sleeps between looks at the drive. A change of the
// mount table, or of a folder volume's parent directory, wakes it at once,
// so the look that follows comes after the user's umount, never during it
// (a look at a FUSE mount point as it is unmounted makes umount fail with
// "target is busy"); the time-out is only the fallback for what the watch
// cannot see, and short where it sees nothing at all.
constexpr int WATCH_MS = 100;
constexpr int QUIET_MS = 1000;

// Whether a look at the drive found a volume; a look that failed for
// another reason than an empty drive ends the run, as waiting for a
// volume it cannot see would wait for ever.
bool found(volume::drive& target, int rc) {
  if (rc == 0) return true;
  if (volume::volume_absent(rc)) return false;
  base::fatal("Cannot look at drive %c: at %s: %s", target.letter(),
              base::shown_name(target.place().c_str()).c_str(), strerror(rc));
}

// Waits for the drive to go empty, then for a readable diskette; another
// volume in the place of the one PAKO was using is a change at once. Holds
// nothing open and sleeps between looks, so the user can unmount the
// volume at any moment and the processor stays idle; while the volume is
// to go, it is only looked at, never opened.
void watch_for_diskette(volume::drive& target) {
  const char letter = target.letter();
  volume::volume_id was, now;
  const bool known = target.last_taken(&was);
  const std::string folder = target.watched_dir();
  volume::drive_watch watch = volume::drive_watch_start(folder.empty() ? nullptr : folder.c_str());
  const bool sees = folder.empty() ? watch.mounts >= 0 : watch.notes >= 0;
  const int pause = sees ? QUIET_MS : WATCH_MS;
  // Looked at before the user is asked, so that an umount at the message
  // never meets the look; the watch, started first, sees what comes after.
  bool here = found(target, target.present(&now));
  platform::con_printf("Remove diskette in drive %c\n", letter);
  bool changed = false;
  while (here) {
    if (known && !volume::same_volume(now, was)) {
      changed = true;
      break;
    }
    volume::drive_wait(&watch, pause);
    here = found(target, target.present(&now));
  }
  // Gone from the drive: it is no longer this run's to hold.
  if (!changed) target.volume_left();
  platform::con_printf("Insert new diskette in drive %c\n", letter);
  // Opened (to see that it can be read) only once something is there.
  while (!changed &&
         !(found(target, target.present(&now)) && found(target, target.readable(&now))))
    volume::drive_wait(&watch, pause);
  volume::drive_watch_stop(&watch);
}

// Under /W: a volume mounted read-only can be neither wiped nor written,
// so it is not the next one; says so.
bool unwritable(volume::drive& target, const base::settings& settings) {
  if (!settings.opt_wipe) return false;
  volume::volume_space space;
  if (!volume::measure_and_take(target, volume::BLANK_SLACK, &space) || !space.read_only)
    return false;
  volume::say_volume_spent(target.letter(), EROFS);
  return true;
}

}  // namespace

void new_diskette(bool want_new, volume::drive& target, const base::settings& settings,
                  const volume::keep& keep, const volume_check& accept) {
  const char letter = target.letter();
  bool change = want_new || unwritable(target, settings);
  while (change) {
    // Nothing of the volume is held while the user changes it; whatever is
    // in the drive afterwards is measured afresh.
    target.release();
    if (settings.opt_prompt) prompt_for_diskette(letter);
    else watch_for_diskette(target);
    // Another run's volume is not the next one: it waits for it to go.
    if (!volume::volume_take(target)) continue;
    // A wipe would destroy copies made earlier in this run (whose sources
    // /M may have deleted): that diskette is not the next one.
    if (settings.opt_wipe && keep.volume_written()) {
      platform::con_printf("The diskette in drive %c: was already written in this run.\n",
                           letter);
      // It is the one in the drive now, also when it came back under
      // another mount: the watch waits for it to go.
      int fd;
      target.root(&fd);
      continue;
    }
    if (unwritable(target, settings)) continue;  // measured: the watch knows it
    // Refused as it stands: the watch waits for it to go.
    if (accept && !accept(target)) {
      int fd;
      target.root(&fd);
      continue;
    }
    break;
  }
  target.sweep_left_overs();
  base::log_printf("---- Continuing on new diskette.. ---- \n");
  volume::log_medium(target);
  base::log_sync();  // what was copied so far is on record
  if (settings.opt_wipe) {
    // The root of the volume in the drive; -1 when it cannot be opened,
    // which the wipe reports.
    int fd = -1;
    if (target.root(&fd) != 0) fd = -1;
    wipe_diskette({letter, fd, target.has_lost_found(), target.left_overs()}, keep);
    // What was measured of the volume is gone with what the wipe deleted.
    target.remeasure();
  }
}

}  // namespace pako::disk
