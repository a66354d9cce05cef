#include "run/log_place.h"

#include <string>

#include "base/fatal.h"
#include "base/settings.h"
#include "base/shown.h"
#include "place/probe.h"
#include "platform/drives.h"
#include "platform/log.h"

namespace pako::run {

void refuse_log_on_volume() {
  using base::settings;
  const char letter = place::target.target_drive;
  if (settings.log_fd < 0 || letter < 'A' || letter > 'Z') return;
  const uint32_t drive = static_cast<uint32_t>(letter - 'A' + 1);
  const platform::drive_info* d = platform::drive_usable(drive);
  // A folder volume is changed by moving its folder, which an open file
  // does not hinder.
  if (!d || d->folder) return;
  platform::file_id log;
  if (platform::handle_id(settings.log_fd, &log) != 0) return;
  platform::volume_id in_drive;
  bool on_volume = (d->block && d->device == log.dev) ||
                   (platform::drive_volume(drive, &in_drive) == 0 && in_drive.dev == log.dev);
  if (!on_volume) return;
  std::string message = "Log file " + base::shown_name(settings.log_name) +
                        " is on the diskette in drive " + letter +
                        ": and would keep it from being changed: put the log elsewhere";
  base::close_log();  // nothing more of this run goes onto that volume
  base::fatal(message.c_str());
}

}  // namespace pako::run
