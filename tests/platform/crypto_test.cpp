/*
 * Checks Sha256 against known digests: with the input cut into pieces of several sizes, with two
 * hashers fed in turn, and with the digest read before all the input is in.
 */
#include "agent/platform/crypto.h"

#include <gtest/gtest.h>

namespace {

using platform::crypto::Sha256;

TEST(Sha256, DigestsTheFipsExamplesInAnyPieces) {
  struct Case {
    std::string input;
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
  for (const Case& c : cases) {
    // SHA-256 works on blocks of 64 bytes. Pieces of 64 fit them exactly, while with 7 the tenth
    // piece covers bytes 63 to 69 and so straddles two blocks.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{65536}}) {
      Sha256 h;
      // Empty input never enters this loop, so its digest comes from a hasher that was never
      // updated.
      for (size_t i = 0; i < c.input.size(); i += piece) {
        h.update(std::string_view(c.input).substr(i, piece));
      }
      EXPECT_EQ(h.hex(), c.digest) << c.input.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256, DigestsAreIndependent) {
  Sha256 a;
  Sha256 b;
  a.update("a");
  b.update("x");
  a.update("bc");
  EXPECT_EQ(a.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(b.hex(), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");
}

TEST(Sha256, HexReadsTheDigestSoFar) {
  Sha256 h;
  h.update("ab");
  // Reading must leave the running state alone, or adding "c" would not give the digest of "abc".
  EXPECT_EQ(h.hex(), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");
  h.update("c");
  EXPECT_EQ(h.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
