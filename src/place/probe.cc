#include "place/probe.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "base/fatal.h"
#include "base/shown.h"
#include "base/settings.h"
#include "platform/console.h"
#include "place/volume_lock.h"

namespace pako::place {

namespace {

// Free bytes as the selector sees them: capped where no admitted file can
// tell the difference.
int64_t free_shown(uint64_t free) {
  if (!base::free_uncapped() && free > INT32_MAX) return INT32_MAX;
  return free > INT64_MAX ? INT64_MAX : static_cast<int64_t>(free);
}

// One measurement, counting what is in use up to just past `limit`; a
// failure below the root ends the run.
probe_result probe(platform::volume& target, uint64_t limit, platform::volume_space* out) {
  probe_result r;
  platform::volume_space& space = *out;
  platform::volume_problem problem;
  int rc = target.measure(limit, &space, &problem);
  if (rc && problem.error == 0) return r;  // no readable volume in the drive
  if (rc) {
    // Not an empty drive: waiting for a diskette would wait for ever.
    std::string where = problem.path.empty() ? target.place() : problem.path;
    std::string message = std::string("Cannot read the diskette in drive ") + target.letter() +
                          ": at " + base::shown_name(where.c_str()) + ": " +
                          strerror(problem.error);
    base::fatal(message.c_str());
  }
  if (!volume_take(target, &space.id)) return r;  // another run's volume
  r.blank_flag = space.in_use <= BLANK_SLACK;
  r.total_bytes = space.total;
  r.unit_bytes = space.unit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(space.unit);
  r.file_metadata = space.metadata;
  r.read_only = space.read_only;
  r.names = space.names;
  r.root_entries = space.root_entries;
  r.family = space.family;
  r.max_file_size = target.limits().max_file_size;
  r.free_bytes = free_shown(space.free);
  return r;
}

}  // namespace

probe_result probe_diskette(platform::volume& target) {
  platform::volume_space space;
  return probe(target, BLANK_SLACK, &space);
}

probe_result probe_as_wiped(platform::volume& target) {
  platform::volume_space space;
  probe_result r = probe(target, UINT64_MAX, &space);
  if (r.free_bytes < 0) return r;
  r.free_bytes = free_shown(space.free + space.in_use);
  r.blank_flag = true;
  return r;
}

void say_volume_spent(char letter, int error) {
  const char* why =
      error == EROFS ? "cannot be written (read-only)" : "has no room for another file name";
  platform::con_printf("The diskette in drive %c: %s.\n", letter, why);
  base::log_printf("The diskette in drive %c: %s.\n", letter, why);
}

platform::volume& require_drive(char letter) {
  char message[160];
  if (letter < 'A' || letter > 'Z') {
    snprintf(message, sizeof message,
             "%c: is not a drive: drives are the letters A: to Z:", letter);
    base::fatal(message);
  }
  platform::drive_failure why;
  platform::volume* v = platform::volume_of_drive(letter, &why);
  std::string variable = std::string("PAKO_DRIVE_") + letter;
  switch (why.kind) {
    case platform::drive_failure::NONE:
      break;
    case platform::drive_failure::UNMAPPED:
      snprintf(message, sizeof message,
               "Drive %c: does not exist: set %s to the directory that is drive %c:",
               letter, variable.c_str(), letter);
      base::fatal(message);
    case platform::drive_failure::BAD_VALUE: {
      // Nothing could ever be mounted there: no diskette would ever arrive.
      std::string text = variable + " is " + base::shown_name(why.value.c_str()) +
                         ", which is neither a directory (a mount point) nor a block device: "
                         "set " + variable + " to one, or set " + variable +
                         "_SIZE to make it a folder volume";
      base::fatal(text.c_str());
    }
    case platform::drive_failure::BAD_SIZE:
      // Every query of such a drive fails: no diskette could ever arrive.
      snprintf(message, sizeof message,
               "Drive %c: has no usable size: set %s_SIZE to a byte count such as 1440K",
               letter, variable.c_str());
      base::fatal(message);
  }
  return *v;
}

}  // namespace pako::place
