#include "place/volume_lock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "base/fatal.h"
#include "place/probe.h"
#include "platform/console.h"
#include "platform/lock.h"

namespace pako::place {

bool volume_take(uint32_t drive, const platform::volume_id* known) {
  platform::volume_id id;
  if (known) id = *known;
  else if (platform::drive_volume(drive, &id) != 0) return true;  // nothing there
  int holder = 0;
  int rc = platform::lock_volume_in_drive(drive, &id, &holder);
  if (rc == 0) return true;
  const char letter = static_cast<char>('A' + drive - 1);
  if (rc != EWOULDBLOCK) {
    char message[160];
    snprintf(message, sizeof message, "Drive %c: cannot be locked against a second run: %s",
             letter, strerror(rc));
    base::fatal(message);
  }
  if (holder > 0)
    platform::con_printf("The diskette in drive %c: is in use by another PAKO run (pid %d).\n",
                         letter, holder);
  else
    platform::con_printf("The diskette in drive %c: is in use by another PAKO run.\n", letter);
  target.volume = id;
  target.volume_known = true;
  return false;
}

}  // namespace pako::place
