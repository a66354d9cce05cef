#include "platform/match.h"

#include "gtest/gtest.h"

namespace pako::platform {
namespace {

TEST(NameMatches, Cases) {
  struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true},   {"*.*", "a.b.c", true},
      {"*.*", ".", true},        {"*.*", "..", true},
      {"*", "", true},           {"*.TXT", "A.TXT", true},
      {"*.TXT", "A.txt", false},  // bytes, not letters
      {"*.TXT", "A.TXT.BAK", false},
      {"FOO.*", "FOO", true},    {"FOO.*", "FOOD", false},
      {"?", "a", true},          {"?", "", false},
      {"?", "ab", false},        {"a?c", "abc", true},
      {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYcZ", false},
      {"*a", "bbba", true},      {"x", "x", true},
      {"x", "xy", false},        {"**.c", "m.c", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(name_matches(c.pattern, c.name), c.match)
        << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace pako::platform
