#include "place/select.h"

#include "place/planner.h"
#include "place/probe.h"
#include "platform/console.h"
#include "base/file_table.h"
#include "base/settings.h"
#include "base/shown.h"

namespace pako::place {

using base::file_table;

int32_t select_file() {
  return base::settings.opt_harder ? next_planned_file() : best_fit_file();
}

int32_t best_fit_file() {
  int64_t free = probe_diskette();
  // A failed probe keeps all bits set, as large as no size can be.
  target.free_bytes = static_cast<base::byte_count>(free);
  base::byte_count best_room = UINT64_MAX;
  int32_t result = -1;
  for (uint32_t i = 0; i < file_table.file_count; i++) {
    if (!base::entry_pending(i)) continue;
    base::byte_count size = file_table.file_size[i];
    // A failed probe (all bits set) is never below a size: nothing drops.
    if (target.blank_flag && target.free_bytes < size) {
      platform::con_printf("%s is larger than your diskette size - skipping\n",
                           base::shown_name(file_table.file_name[i]).c_str());
      base::entry_retire(i);
      continue;
    }
    int64_t room = static_cast<int64_t>(target.free_bytes - size);
    if (room >= 0 && static_cast<base::byte_count>(room) <= best_room) {
      best_room = static_cast<base::byte_count>(room);
      result = static_cast<int32_t>(i);
    }
  }
  return result;
}

}  // namespace pako::place
