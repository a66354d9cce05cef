#include "run/log_place.h"

#include <string>

#include "base/fatal.h"
#include "base/log.h"
#include "base/shown.h"
#include "platform/log.h"
#include "volume/drive.h"
#include "volume/drives.h"

namespace pako::run {

void refuse_log_on_volume(const volume::drive& target) {
  if (base::log_handle() < 0) return;
  platform::file_id log;
  if (platform::handle_id(base::log_handle(), &log) != 0) return;
  if (!target.held_by_file_on(log.dev)) return;
  std::string name = base::log_name();
  base::log_close();  // nothing more of this run goes onto that volume
  log_refused(name.c_str(), target.letter());
}

bool log_on_volume(const volume::drives& d, char letter, uint64_t dev) {
  const volume::drive* target = d.find(letter);
  return target && target->held_by_file_on(dev);
}

void log_refused(const char* name, char letter) {
  base::fatal("Log file %s is on the diskette in drive %c: and would keep it from being changed: "
              "put the log elsewhere",
              base::shown_name(name).c_str(), letter);
}

}  // namespace pako::run
