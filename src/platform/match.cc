#include "platform/match.h"

#include <string.h>

#include <string>

namespace pako::platform {
namespace {

bool match_plain(const char* p, const char* n) {
  const char* star = nullptr;  // last '*' seen, and where it began to match
  const char* resume = nullptr;
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p == '?' || *p == *n) {
      p++;
      n++;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') p++;
  return *p == 0;
}

}  // namespace

bool name_matches(const char* pattern, const char* name) {
  if (match_plain(pattern, name)) return true;
  // A trailing ".*" also takes names without a dot: "*.*" is everything.
  size_t n = strlen(pattern);
  if (n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*') {
    std::string stem(pattern, n - 2);
    return match_plain(stem.c_str(), name);
  }
  return false;
}

}  // namespace pako::platform
