#include "base/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "support/testing.h"

namespace zorv::base::gzip {
namespace {

TEST(Gzip, RoundTripsAndIsReadableByGunzip) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919) + ",";
  for (const std::string& data : {std::string(), std::string("x"), big}) {
    const std::string z = Compress(data);
    ASSERT_GE(z.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1f);
    auto back = Decompress(z);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
  }
  // The system's own gunzip reads what we write.
  testing::TempDir dir;
  dir.Write("d.gz", Compress(big));
  testing::RunOptions o;
  o.argv = {"/bin/sh", "-c", "gzip -dc d.gz"};
  o.cwd = dir.str();
  o.env = {{"PATH", "/usr/bin:/bin"}};
  auto r = testing::Run(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, big);
}

TEST(Gzip, ReadsConcatenatedMembers) {
  auto r = Decompress(Compress("ab") + Compress("cd"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "abcd");
}

TEST(Gzip, DamagedStreamsAreErrorsNotPartialData) {
  const std::string z = Compress(std::string(5000, 'q') + "tail");
  std::string flipped = z;
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC-32
  std::string body = z;
  body[12] ^= 0x7f;
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {"{\"entries\":{}}", "gzip: invalid header"},
      {z.substr(0, z.size() / 2), "unexpected EOF"},
      {z.substr(0, z.size() - 1), "unexpected EOF"},
      {flipped, "gzip: invalid checksum"},
      {z + "junk", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto r = Decompress(c.input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(Decompress(body));
}

}  // namespace
}  // namespace zorv::base::gzip
