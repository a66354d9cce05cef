#include "run/log_place.h"

#include <string>

#include "base/fatal.h"
#include "base/settings.h"
#include "base/shown.h"
#include "platform/log.h"

namespace pako::run {

void refuse_log_on_volume(const platform::volume& target) {
  using base::settings;
  if (settings.log_fd < 0) return;
  platform::file_id log;
  if (platform::handle_id(settings.log_fd, &log) != 0) return;
  if (!target.held_by_file_on(log.dev)) return;
  std::string message = "Log file " + base::shown_name(settings.log_name) +
                        " is on the diskette in drive " + target.letter() +
                        ": and would keep it from being changed: put the log elsewhere";
  base::close_log();  // nothing more of this run goes onto that volume
  base::fatal(message.c_str());
}

}  // namespace pako::run
