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
      // Above 0x9F: UTF-8 and Latin-1 stay as they are.
      {"caf\xc3\xa9 \xa0\xff~ %s", "caf\xc3\xa9 \xa0\xff~ %s"},
      // C1 raw: an 8-bit terminal's CSI, OSC (a window title), ST.
      {"\x9b" "2J\x9d" "0;owned\x9c", "?2J?0;owned?"},
      {"\x80\x8f\x90\x9f", "????"},
      // C1 in its UTF-8 form, one mark for the two bytes.
      {"a\xc2\x9b" "b\xc2\x80", "a?b?"},
      // UTF-8 whose later bytes lie in 0x80..0x9F is no control: Cyrillic
      // A (D0 90), the euro sign (E2 82 AC), an emoji (F0 9F 98 80).
      {"\xd0\x90 \xe2\x82\xac \xf0\x9f\x98\x80", "\xd0\x90 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Ill-formed: overlong (C0 9B), a lead without its bytes, a stray
      // continuation byte: the C1 bytes among them are marked.
      {"\xc0\x9b|\xe2\x82|\x82|\xed\xa0\x80", "\xc0?|\xe2?|?|\xed\xa0?"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_name(c.name.c_str()), c.shown) << c.name;
  EXPECT_EQ(shown_byte('\x9b'), '?');
  EXPECT_EQ(shown_byte('\x1b'), '?');
  EXPECT_EQ(shown_byte('\xe9'), '\xe9');
  EXPECT_EQ(shown_byte('x'), 'x');
}

}  // namespace
}  // namespace pako::base
