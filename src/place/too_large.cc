#include "place/too_large.h"

#include "base/log.h"
#include "base/shown.h"
#include "platform/console.h"

namespace pako::place {

void too_large_drop(base::file_table& table, base::account& account, uint32_t index) {
  const std::string path = table.path(index);
  const std::string shown = base::shown_name(path.c_str());
  platform::con_printf("%s is larger than your diskette size - skipping\n", shown.c_str());
  base::log_printf("%s is larger than your diskette size - skipping\n", shown.c_str());
  account.passed_over(base::passed_reason::OVER_VOLUME, path);
  table.retire(index);
}

void drop_larger_than(base::file_table& table, base::account& account,
                      base::byte_count capacity, base::byte_count* swept) {
  if (capacity >= *swept) return;
  *swept = capacity;
  for (uint32_t i = 0; i < table.count(); i++)
    if (table.pending(i) && table.size(i) > capacity) too_large_drop(table, account, i);
}

}  // namespace pako::place
