#include "place/probe.h"

#include <errno.h>

#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"
#include "volume/drive.h"
#include "volume/drives.h"
#include "volume/space.h"
#include "volume/volume_kind.h"

namespace pako::place {

namespace {

// Free bytes as the selector sees them: capped where no admitted file can
// tell the difference.
base::byte_count free_shown(uint64_t free, const base::limits& limits) {
  if (!limits.free_uncapped() && free > INT32_MAX) return INT32_MAX;
  return free > INT64_MAX ? INT64_MAX : free;
}

// One measurement, counting what is in use up to just past `limit`; a
// failure below the root ends the run.
probe_result probe(volume::drive& target, uint64_t limit, const base::limits& limits,
                   volume::volume_space* out) {
  probe_result r;
  volume::volume_space& space = *out;
  if (!volume::measure_and_take(target, limit, &space)) return r;
  r.in_drive = true;
  r.blank_flag = space.in_use <= BLANK_SLACK;
  r.total_bytes = space.total;
  r.unit_bytes = space.unit > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(space.unit);
  r.file_metadata = space.metadata;
  r.read_only = space.read_only;
  r.names = space.names;
  r.root_entries = space.root_entries;
  r.family = space.family;
  r.max_file_size = target.limits().max_file_size;
  r.free_bytes = free_shown(space.free, limits);
  return r;
}

}  // namespace

probe_result probe_diskette(volume::drive& target, const base::limits& limits) {
  volume::volume_space space;
  return probe(target, BLANK_SLACK, limits, &space);
}

probe_result probe_as_wiped(volume::drive& target, const base::limits& limits) {
  volume::volume_space space;
  probe_result r = probe(target, UINT64_MAX, limits, &space);
  if (!r.in_drive) return r;
  r.free_bytes = free_shown(space.free + space.in_use, limits);
  r.blank_flag = true;
  return r;
}

volume::drive& require_drive(const volume::drives& d, char letter) {
  if (letter < 'A' || letter > 'Z')
    base::fatal("%c: is not a drive: drives are the letters A: to Z:", letter);
  volume::drive_failure why;
  volume::drive* v = d.find(letter, &why);
  std::string variable = std::string("PAKO_DRIVE_") + letter;
  switch (why.kind) {
    case volume::drive_failure::NONE:
      break;
    case volume::drive_failure::UNMAPPED:
      base::fatal("Drive %c: does not exist: set %s to the directory that is drive %c:", letter,
                  variable.c_str(), letter);
    case volume::drive_failure::BAD_VALUE:
      // Nothing could ever be mounted there: no diskette would ever arrive.
      if (why.error == ENOENT)
        base::fatal("%s is %s, which does not exist: set %s to a mount point or a block device, "
                    "or set %s_SIZE to make it a folder volume",
                    variable.c_str(), base::shown_name(why.value.c_str()).c_str(),
                    variable.c_str(), variable.c_str());
      base::fatal("%s is %s, which is neither a directory (a mount point) nor a block device: "
                  "set %s to one, or set %s_SIZE to make it a folder volume",
                  variable.c_str(), base::shown_name(why.value.c_str()).c_str(), variable.c_str(),
                  variable.c_str());
    case volume::drive_failure::BAD_SIZE:
      // Every query of such a drive fails: no diskette could ever arrive.
      base::fatal("Drive %c: has no usable size: set %s_SIZE to a byte count such as 1440K",
                  letter, variable.c_str());
  }
  return *v;
}

void say_if_folder_missing(volume::drive& target, bool needed) {
  volume::volume_id id;
  if (target.kind().kind() != volume::drive_kind::FOLDER || target.present(&id) != ENOENT) return;
  const std::string place = base::shown_name(target.place().c_str());
  const std::string variable = target.variable();
  if (needed)
    base::fatal("Drive %c: has no diskette: %s names the folder %s, which does not exist",
                target.letter(), variable.c_str(), place.c_str());
  platform::con_printf("Drive %c: has no diskette yet: %s names the folder %s, which does not "
                       "exist\n",
                       target.letter(), variable.c_str(), place.c_str());
  base::log_printf("Drive %c: has no diskette yet: %s names the folder %s, which does not exist\n",
                   target.letter(), variable.c_str(), place.c_str());
}

}  // namespace pako::place
