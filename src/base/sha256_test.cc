#include "base/sha256.h"

#include <string>

#include "gtest/gtest.h"

namespace pako::base {
namespace {

std::string hex_of(const std::string& bytes, size_t piece) {
  sha256 h;
  for (size_t at = 0; at < bytes.size(); at += piece)
    h.add(bytes.data() + at, std::min(piece, bytes.size() - at));
  return sha256::hex(h.digest());
}

// The examples of FIPS 180-4 (and its companion document of examples),
// each fed whole and in pieces of awkward sizes: the digest is the same.
TEST(Sha256, FipsExamplesInAnyPieces) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    for (size_t piece : {size_t{1} << 20, size_t{1}, size_t{63}, size_t{65}, size_t{4096}})
      EXPECT_EQ(hex_of(c.message, piece), c.digest) << c.message.size() << " in " << piece;
}

// The digest so far does not end the sum.
TEST(Sha256, DigestSoFarLeavesTheSumGoingOn) {
  sha256 h;
  h.add("ab", 2);
  EXPECT_EQ(sha256::hex(h.digest()),
            "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
  h.add("c", 1);
  EXPECT_EQ(sha256::hex(h.digest()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pako::base
