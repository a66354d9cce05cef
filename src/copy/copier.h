// The double-buffered copier: the main thread reads, a writer thread writes
// (channel.h); each copy waits on its volume for the commit (commit.h).
#pragma once

#include <stdint.h>

#include "copy/channel.h"
#include "copy/copy_result.h"
#include "volume/volume_copy.h"

namespace pako::copy {

// Copies one file table entry onto the target volume. The copy is written
// under a hidden temporary name and waits there for the volume's commit;
// nothing else ever stands under the name. Ends the process (22) when the
// source cannot be opened.
copy_result copyfile(channel_record& channel, volume::drive& target, const copy_context& ctx,
                     uint32_t index);

// Where entry `index` goes on a volume: the target's directories, its own,
// and its leaf; and its name there as messages show it ("A:DIR/NAME").
volume::dest_place place_of(const copy_context& ctx, uint32_t index);
std::string dest_name(char letter, const volume::dest_place& where);

// Makes the directory of an entry that holds nothing to copy (with those
// above it) on the volume in the drive; its time is set at the commit.
// COPIED, or SKIPPED with the line said and the reason, or NOT_HERE /
// VOLUME_SPENT as for a file.
copy_result make_directory(volume::drive& target, const copy_context& ctx, uint32_t index);

}  // namespace pako::copy
