#include "place/too_large.h"

#include "base/shown.h"
#include "platform/console.h"

namespace pako::place {

void too_large_drop(base::file_table& table, uint32_t index) {
  platform::con_printf("%s is larger than your diskette size - skipping\n",
                       base::shown_name(table.path(index).c_str()).c_str());
  table.retire(index);
}

void drop_larger_than(base::file_table& table, base::byte_count capacity,
                      base::byte_count* swept) {
  if (capacity >= *swept) return;
  *swept = capacity;
  for (uint32_t i = 0; i < table.count(); i++)
    if (table.pending(i) && table.size(i) > capacity) too_large_drop(table, i);
}

}  // namespace pako::place
