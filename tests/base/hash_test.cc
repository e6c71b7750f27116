/*
 * Tests the one-shot digest functions against fixed expected values, and the incremental Hasher
 * against those functions.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

namespace zorv::base::hash {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(XxHash64(""), 0xef46db3751d8e999ULL);
  EXPECT_EQ(XxHash64("abc"), 0x44bc2cf5ad770999ULL);
}

TEST(Hash, IncrementalHasherMatchesWholeAndStartsOver) {
  Hasher h(Hasher::Algorithm::sha256);
  // Input fed in pieces must hash as if it were given whole.
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  // HexDigest starts the hasher over, so a second "abc" hashes as "abc" alone, not "abcabc".
  h.Update("abc");
  EXPECT_EQ(h.HexDigest(), Sha256Hex("abc"));
  Hasher s(Hasher::Algorithm::sha1);
  s.Update("abc");
  EXPECT_EQ(s.HexDigest(), Sha1Hex("abc"));
}

}  // namespace
}  // namespace zorv::base::hash
