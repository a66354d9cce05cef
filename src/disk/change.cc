#include "disk/change.h"

#include "disk/wipe.h"
#include "place/probe.h"
#include "place/volume_lock.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/process.h"
#include "base/fatal.h"
#include "base/keep.h"
#include "base/settings.h"

namespace pako::disk {
namespace {

// The user changes the diskette and says so with a key; D opens a shell
// first (to format a diskette, say) and asks again afterwards.
void prompt_for_diskette() {
  for (;;) {
    platform::con_printf("Insert new diskette in drive %c:\n", place::target.target_drive);
    platform::con_printf("Hit <D> for %s, CTRL-C to abort, or any other key to continue\n",
                         platform::shell_label());
    int key = base::read_key();
    platform::con_printf("\n");
    if (key != 'D') return;
    platform::con_printf("Type exit when ready\n");
    platform::run_shell();  // a shell that cannot start just brings the prompt back
  }
}

// How long the watch sleeps between looks at the drive; a change of the
// mount table wakes it at once.
constexpr int WATCH_MS = 100;

// Waits for the drive to go empty, then for a readable diskette; another
// volume in the place of the one PAKO was using is a change at once. Holds
// nothing open and sleeps between looks, so the user can unmount the
// volume at any moment and the processor stays idle; while the volume is
// to go, it is only looked at, never opened.
void watch_for_diskette() {
  const char letter = place::target.target_drive;
  const uint32_t drive = static_cast<uint8_t>(letter) - 64;
  platform::con_printf("Remove diskette in drive %c\n", letter);
  platform::DosError(platform::FERR_DISABLEHARDERR);
  platform::volume_id now;
  bool changed = false;
  while (platform::drive_present(drive, &now) == 0) {
    if (place::target.volume_known && !platform::same_volume(now, place::target.volume)) {
      changed = true;
      break;
    }
    platform::drive_wait(WATCH_MS);
  }
  platform::con_printf("Insert new diskette in drive %c\n", letter);
  // Opened (to see that it can be read) only once something is there.
  while (!changed && (platform::drive_present(drive, &now) != 0 ||
                      platform::drive_volume(drive, &now) != 0))
    platform::drive_wait(WATCH_MS);
  platform::DosError(platform::FERR_ENABLEHARDERR);
}

}  // namespace

void new_diskette(int want_new) {
  char letter = place::target.target_drive;
  while (want_new) {
    if (base::settings.opt_prompt) prompt_for_diskette();
    else watch_for_diskette();
    // Whatever is in the drive now is measured afresh.
    platform::folder_forget(static_cast<uint8_t>(letter) - 64);
    // Another run's volume is not the next one: it waits for it to go.
    if (!place::volume_take(static_cast<uint8_t>(letter) - 64)) continue;
    // A wipe would destroy copies made earlier in this run (whose sources
    // /M may have deleted): that diskette is not the next one.
    if (!base::settings.opt_wipe || !base::keep_volume_written()) break;
    platform::con_printf("The diskette in drive %c: was already written in this run.\n", letter);
    // It is the one in the drive now, also when it came back under another
    // mount: the watch waits for it to go.
    place::probe_diskette();
  }
  const char here[] = {letter, ':', '\0'};
  platform::temporaries_sweep(here);
  base::log_printf("---- Continuing on new diskette.. ---- \n");
  base::log_sync();  // what was copied so far is on record
  if (base::settings.opt_wipe) wipe_diskette();
}

}  // namespace pako::disk
