// File names as PAKO shows them to a person: on the console and in the log.
#pragma once

#include <string>

namespace pako::base {

// The name with every control character (a byte below 0x20, or 0x7F) shown
// as '?', so that a crafted name cannot move the cursor, clear the screen,
// rewrite a line or forge a log line. Every other byte stays as it is (UTF-8
// names read as they should). Only what is shown changes: the names used to
// open, create and delete files are never passed through this.
std::string shown_name(const char* name);

}  // namespace pako::base
