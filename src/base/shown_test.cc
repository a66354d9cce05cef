#include "base/shown.h"

#include "gtest/gtest.h"

namespace pako::base {
namespace {

TEST(ShownName, ControlCharactersBecomeQuestionMarksAndNothingElseChanges) {
  struct { std::string name, shown; } cases[] = {
      {"plain.txt", "plain.txt"},
      {"", ""},
      {"\x1b[2J\x1b[H", "?[2J?[H"},
      {"a\rb\nc\td", "a?b?c?d"},
      {std::string("\x01\x1f\x7f", 3), "???"},
      {"caf\xc3\xa9 \x80\xff~ %s", "caf\xc3\xa9 \x80\xff~ %s"},  // above 0x7F
  };
  for (const auto& c : cases) EXPECT_EQ(shown_name(c.name.c_str()), c.shown) << c.name;
}

}  // namespace
}  // namespace pako::base
