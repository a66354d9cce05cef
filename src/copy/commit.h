// The end of the copies on a volume: its commit, and under /M the removal
// of the sources once their copies are on the medium.
#pragma once

#include <string>
#include <vector>

#include "copy/copy_result.h"

namespace pako::copy {

// The volume's commit (volume/group_commit.h) for the copies that wait on
// it, `waiting` being their copyfile results in order: each outcome
// becomes COPIED (committed; noted as this run's copy), VOLUME_SPENT (the
// volume had no room for it after all: it waits for the next one, and the
// volume is said to be spent once) or SKIPPED with its line said (console
// and log) and its failure.
void commit_volume(volume::drive& target, const copy_context& ctx,
                   std::vector<copy_result>* waiting);

// What /M did with a source.
enum class source_removal {
  REMOVED,
  CHANGED,  // it is not the file copied (changed, or reached otherwise): kept
  FAILED,   // it could not be removed (read-only, a directory that cannot be written)
};
// After commit_volume made the outcome COPIED, under /M: deletes the source
// while it is still the file that was read and unchanged since, every byte
// copied. A source kept is said on the console and in the log, with *why
// (when given) the reason it is listed with at the end.
source_removal source_remove(const copy_result& copied, const volume::drives& drives,
                             std::string* why = nullptr);


// Says the line (a format with one %s, the copy's "A:NAME") on the
// console and in the log, and notes the reason.
void not_on_volume(copy_result& file, const char* line, const std::string& why);
// A copy that could not be flushed to the medium: says so, with the error.
void not_flushed(copy_result& file, int error);

}  // namespace pako::copy
