#include "place/too_large.h"

#include "base/shown.h"
#include "platform/console.h"

namespace pako::place {

using base::file_table;

void too_large_drop(uint32_t index) {
  platform::con_printf("%s is larger than your diskette size - skipping\n",
                       base::shown_name(file_table.file_name[index]).c_str());
  base::entry_retire(index);
}

void drop_larger_than(base::byte_count capacity, base::byte_count* swept) {
  if (capacity >= *swept) return;
  *swept = capacity;
  for (uint32_t i = 0; i < file_table.file_count; i++)
    if (base::entry_pending(i) && file_table.file_size[i] > capacity) too_large_drop(i);
}

}  // namespace pako::place
