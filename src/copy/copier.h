// The double-buffered copier: the main thread reads, a writer thread writes
// (channel.h); each copy waits on its volume for the commit (commit.h).
#pragma once

#include <stdint.h>

#include "copy/channel.h"
#include "copy/copy_result.h"

namespace pako::copy {

// Copies one file table entry onto the target volume. The copy is written
// under a hidden temporary name and waits there for the volume's commit;
// nothing else ever stands under the name. Ends the process (22) when the
// source cannot be opened.
copy_result copyfile(channel_record& channel, volume::drive& target, const copy_context& ctx,
                     uint32_t index);

}  // namespace pako::copy
