// Every file accounted for: the files a run leaves uncopied for an error
// (a destination refused, a write given up, a copy that could not be
// flushed, a source that changed while it was copied), each with its
// reason, listed at the end of the run. Files passed over as intended (too
// large for the volumes, not a usable file) are not listed. Main thread.
#pragma once

#include <stdint.h>

#include <string>

namespace pako::base {

// Notes that the entry was left uncopied, and why (a short text, shown as
// it stands after the name).
void account_not_copied(uint32_t index, const std::string& reason);
// The same for a file already retired from the table, by its name.
void account_not_copied(const std::string& name, const std::string& reason);
// How many files were noted so far.
uint32_t account_count();
// At the end of a run: when files were noted, prints "N file(s) not
// copied:" and a line per file, "  NAME: reason", on the console and in the
// log. Returns whether any were.
bool account_report();
// Forgets what was noted. For tests.
void account_clear();

}  // namespace pako::base
