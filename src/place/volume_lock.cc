#include "place/volume_lock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/fatal.h"
#include "platform/console.h"
#include "platform/lock.h"

namespace pako::place {

bool volume_take(platform::volume& target, const platform::volume_id* known) {
  platform::volume_id id;
  if (known) id = *known;
  else if (target.readable(&id) != 0) return true;  // nothing there
  std::string shared;
  std::string key = target.volume_key(id, &shared);
  int holder = 0;
  int rc = platform::lock_volume(key, shared, &holder);
  if (rc == 0) return true;
  const char letter = target.letter();
  target.release();
  target.mark_seen(id);  // a change waits for it to go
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
  return false;
}

}  // namespace pako::place
