// Files no volume of the drive's kind can take. A file larger than a
// volume's whole capacity (not just its free space) never fits on it, blank
// or not, so it is passed over at once instead of being waited on: a run
// whose remaining files are all such files ends instead of asking for
// volumes for ever.
#pragma once

#include <stdint.h>

#include "base/account.h"
#include "base/file_table.h"

namespace pako::place {

// Passes over an entry that is too large: says so (on the console and in
// the log), notes it in the account and retires it, counted.
void too_large_drop(base::file_table& table, base::account& account, uint32_t index);

// Passes over every remaining entry larger than `capacity` bytes, in table
// order. *swept is the smallest capacity swept so far (UINT64_MAX at
// first): a capacity no smaller finds nothing new, so it costs nothing.
void drop_larger_than(base::file_table& table, base::account& account,
                      base::byte_count capacity, base::byte_count* swept);

}  // namespace pako::place
