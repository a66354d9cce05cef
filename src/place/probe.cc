#include "place/probe.h"

#include <stdio.h>

#include <string>

#include "platform/drives.h"
#include "base/fatal.h"

namespace pako::place {

target_record target;

int64_t probe_diskette() {
  target.blank_flag = 0;  // a failed query never counts as blank
  platform::FSALLOCATE fs;
  if (platform::DosQueryFSInfo(static_cast<uint8_t>(target.target_drive) - 64,
                               platform::FSIL_ALLOC, &fs, sizeof fs) != 0)
    return -1;
  // In 64 bits, so that a large volume neither wraps nor turns negative.
  uint64_t unit = static_cast<uint64_t>(fs.cSectorUnit) * fs.cbSector;
  uint64_t free = unit * fs.cUnitAvail;
  uint64_t total = unit * fs.cUnit;
  // DosQueryFSInfo never reports more free units than units; if it did, the
  // difference would wrap and the volume count as used, the safe side.
  target.blank_flag = total - free <= BLANK_SLACK;
  // Capped where no admitted file can tell the difference.
  if (!base::free_uncapped() && free > INT32_MAX) return INT32_MAX;
  return free > INT64_MAX ? INT64_MAX : static_cast<int64_t>(free);
}

void require_drive() {
  char letter = target.target_drive;
  char message[160];
  if (letter < 'A' || letter > 'Z') {
    snprintf(message, sizeof message,
             "%c: is not a drive: drives are the letters A: to Z:", letter);
    base::fatal(message);
  }
  std::string variable = platform::drive_variable(letter);
  const platform::drive_info* d = platform::drive_get(letter - 64);
  if (!d) {
    snprintf(message, sizeof message,
             "Drive %c: does not exist: set %s to the directory that is drive %c:",
             letter, variable.c_str(), letter);
    base::fatal(message);
  }
  // Every query of such a drive fails: no diskette could ever arrive.
  if (d->size_invalid) {
    snprintf(message, sizeof message,
             "Drive %c: has no usable size: set %s_SIZE to a byte count such as 1440K",
             letter, variable.c_str());
    base::fatal(message);
  }
}

}  // namespace pako::place
