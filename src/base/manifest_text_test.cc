#include "base/manifest_text.h"

#include <string>

#include "gtest/gtest.h"

namespace pako::base {
namespace {

const std::string D1(64, '1'), D2(64, '2'), D3(64, '3');

// Names as sha256sum writes them: a backslash, a line feed or a carriage
// return escaped, the line then marked with a leading backslash.
TEST(ManifestText, LinesAsSha256sumWritesThem) {
  EXPECT_EQ(manifest_line("a b.txt", D1), D1 + "  a b.txt\n");
  EXPECT_EQ(manifest_line("dir/x", D1), D1 + "  dir/x\n");
  EXPECT_EQ(manifest_line("new\nline", D1), "\\" + D1 + "  new\\nline\n");
  EXPECT_EQ(manifest_line("back\\slash\r", D1), "\\" + D1 + "  back\\\\slash\\r\n");
  EXPECT_EQ(manifest_line_bytes("new\nline"), manifest_line("new\nline", D1).size());
}

// PAKO's own is known by its first line; a merge keeps it first, keeps the
// earlier lines in their order, gives a file copied again its new line in
// the old one's place, and adds the rest.
TEST(ManifestText, MergeExtendsAndReplaces) {
  EXPECT_FALSE(manifest_is_ours(D1 + "  a\n"));
  EXPECT_FALSE(manifest_is_ours(""));
  std::string text = manifest_merge("", {manifest_line("a", D1), manifest_line("n\nl", D1)});
  EXPECT_TRUE(manifest_is_ours(text));
  EXPECT_EQ(text, MANIFEST_HEADER + D1 + "  a\n\\" + D1 + "  n\\nl\n");
  text = manifest_merge(text, {manifest_line("b", D2), manifest_line("a", D3),
                               manifest_line("n\nl", D2)});
  EXPECT_EQ(text, MANIFEST_HEADER + D3 + "  a\n\\" + D2 + "  n\\nl\n" + D2 + "  b\n");
}

}  // namespace
}  // namespace pako::base
