#include "base/manifest_text.h"

#include <string.h>

#include <map>

namespace pako::base {
namespace {

constexpr size_t DIGITS = 64;

// The path as sha256sum writes it, and whether it had to be escaped.
std::string escaped(const std::string& path, bool* any) {
  std::string out;
  *any = false;
  for (char c : path) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else {
      out += c;
      continue;
    }
    *any = true;
  }
  return out;
}

// What names the file in a line (the path as written, with the escape
// mark): two lines for one file have the same.
std::string key_of(const std::string& line) {
  const bool marked = !line.empty() && line[0] == '\\';
  const size_t at = (marked ? 1 : 0) + DIGITS + 2;
  return (marked ? "\\" : "") + (line.size() > at ? line.substr(at) : std::string());
}

}  // namespace

std::string manifest_line(const std::string& path, const std::string& hex) {
  bool any;
  std::string name = escaped(path, &any);
  return (any ? "\\" : "") + hex + "  " + name + "\n";
}

uint64_t manifest_line_bytes(const std::string& path) {
  return manifest_line(path, std::string(DIGITS, '0')).size();
}

bool manifest_is_ours(const std::string& text) {
  return text.compare(0, strlen(MANIFEST_HEADER), MANIFEST_HEADER) == 0;
}

std::string manifest_merge(const std::string& text, const std::vector<std::string>& lines) {
  std::vector<std::string> kept;  // without their line ends
  size_t at = manifest_is_ours(text) ? strlen(MANIFEST_HEADER) : 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) kept.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::map<std::string, size_t> where;
  for (size_t i = 0; i < kept.size(); i++) where[key_of(kept[i])] = i;
  for (const std::string& line : lines) {
    std::string bare = line.substr(0, line.size() - (!line.empty() && line.back() == '\n'));
    auto [it, fresh] = where.emplace(key_of(bare), kept.size());
    if (fresh) kept.push_back(bare);
    else kept[it->second] = bare;
  }
  std::string out = MANIFEST_HEADER;
  for (const std::string& line : kept) out += line + "\n";
  return out;
}

}  // namespace pako::base
