#include "base/file_table.h"

namespace pako::base {

file_table_record file_table;

void entry_retire(uint32_t index, retire_count how) {
  file_table.file_name[index][0] = '\0';
  if (how == RETIRE_COUNTED) file_table.files_left--;
}

}  // namespace pako::base
