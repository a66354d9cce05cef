// The text of the manifest /V leaves on each volume: SHA256SUMS in its
// root, in the format `sha256sum -c` reads (a line per file: 64 hex digits,
// two blanks, the file's path from the volume's root with "/" between its
// parts; a path with a backslash, a line feed or a carriage return escaped
// as sha256sum writes it, the line then beginning with a backslash). Its
// first line, a comment that sha256sum passes over, is how PAKO knows a
// manifest it wrote from a user's own file of that name.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace pako::base {

constexpr char MANIFEST_NAME[] = "SHA256SUMS";
constexpr char MANIFEST_HEADER[] =
    "# SHA-256 of the files PAKO put on this volume: sha256sum -c SHA256SUMS checks them\n";

// The line for a file at `path` with the digest `hex` (64 digits).
std::string manifest_line(const std::string& path, const std::string& hex);
// Its length, whatever the digest.
uint64_t manifest_line_bytes(const std::string& path);

// Whether `text` (a file's first bytes at least) is a manifest PAKO wrote.
bool manifest_is_ours(const std::string& text);

// The manifest `text` (PAKO's) with `lines` (manifest_line's) added: a line
// for a path already there takes that line's place, the others follow in
// their order. The header stays first.
std::string manifest_merge(const std::string& text, const std::vector<std::string>& lines);

}  // namespace pako::base
