// Wildcard patterns of a name's last part: "*" any run of characters, "?"
// one; "*.*" matches every name, as a trailing ".*" also matches names
// without a dot. Names are compared as bytes.
#pragma once

namespace pako::platform {

// True when a name matches a pattern by the rules above.
bool name_matches(const char* pattern, const char* name);

}  // namespace pako::platform
