// File names as PAKO shows them to a person: on the console and in the log.
#pragma once

#include <string>

namespace pako::base {

// The name with every control character shown as '?', so that a crafted
// name cannot move the cursor, clear the screen, set a window title,
// rewrite a line or forge a log line: C0 (bytes below 0x20), DEL (0x7F)
// and C1, both as a raw byte 0x80 to 0x9F that is no part of a UTF-8
// character and in its UTF-8 form (U+0080 to U+009F, one '?' for the two
// bytes). Every other byte stays as it is: UTF-8 names read as they should,
// and so do Latin-1 ones. Only what is shown changes: the names used to
// open, create and delete files are never passed through this.
std::string shown_name(const char* name);

// The byte c as shown_name shows it: itself, or '?' for a control byte.
char shown_byte(char c);

}  // namespace pako::base
