// The start-up expansion of wildcard arguments. A POSIX shell expands
// patterns before PAKO sees them; an argument that still holds "*" or "?" and
// names no existing file is expanded here: it is replaced by the matching
// plain files (no directories, no hidden files) in ascending byte order, each
// prefixed with the pattern's part up to the last "\", "/" or ":" before the
// first wildcard. A pattern without a match is kept as it is.
#pragma once

#include <string>
#include <vector>

namespace pako::volume {

class drives;

// Names on drives resolve through `d` (names.h). With `with_dirs` (/S) a
// pattern matches directories too (not hidden ones).
std::vector<std::string> expand_arguments(const drives& d, int argc, char** argv,
                                          bool with_dirs = false);

}  // namespace pako::volume
