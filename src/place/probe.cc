#include "place/probe.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "place/volume_lock.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "base/fatal.h"
#include "base/shown.h"

namespace pako::place {

target_record target;

int64_t probe_diskette() {
  target.blank_flag = 0;  // a failed query never counts as blank
  char letter = target.target_drive;
  const uint32_t drive = static_cast<uint8_t>(letter) - 64;
  platform::volume_space space;
  platform::drive_problem problem;
  int status = platform::drive_space(drive, BLANK_SLACK, &space, &problem);
  if (status == platform::DRIVE_EMPTY) return -1;
  if (status == platform::DRIVE_FAILED) {
    // Not an empty drive: waiting for a diskette would wait for ever.
    std::string message = std::string("Cannot read the diskette in drive ") + letter +
                          ": at " + base::shown_name(problem.path.c_str()) + ": " +
                          strerror(problem.error);
    base::fatal(message.c_str());
  }
  if (!volume_take(drive, &space.id)) return -1;  // another run's volume
  target.blank_flag = space.in_use <= BLANK_SLACK;
  target.total_bytes = space.total;
  target.volume = space.id;
  target.volume_known = true;
  target.unit_bytes = space.unit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(space.unit);
  const platform::drive_info* d = platform::drive_get(drive);
  target.file_metadata = !(d && d->folder);
  uint64_t free = space.free;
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
  // Nothing could ever be mounted there: no diskette would ever arrive.
  if (d->value_error) {
    std::string message = variable + " is " + base::shown_name(d->root.c_str()) +
                          ", which is neither a directory (a mount point) nor a block device: "
                          "set " + variable + " to one, or set " + variable +
                          "_SIZE to make it a folder volume";
    base::fatal(message.c_str());
  }
  // Every query of such a drive fails: no diskette could ever arrive.
  if (d->size_invalid) {
    snprintf(message, sizeof message,
             "Drive %c: has no usable size: set %s_SIZE to a byte count such as 1440K",
             letter, variable.c_str());
    base::fatal(message);
  }
  // Copies a killed run left half-made in the drive's directory.
  const char here[] = {letter, ':', '\0'};
  platform::temporaries_sweep(here);
}

}  // namespace pako::place
