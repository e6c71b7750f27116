#include "base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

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

// One deflate call over the whole input with the writer's settings: the reference bytes.
std::string OneShot(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Gzip, PiecesGiveTheBytesOfTheWholeHoweverTheyAreCut) {
  // Text that compresses well, then noise that does not, so output outgrows every buffer.
  std::string data;
  for (int i = 0; i < 40000; ++i) data += "\"src/App" + std::to_string(i % 97) + ".java\":";
  uint64_t x = 88172645463325252u;
  for (int i = 0; i < 300000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    data.push_back(static_cast<char>(x));
  }
  const std::string want = OneShot(data);
  EXPECT_EQ(Compress(data), want);
  for (const size_t piece : {size_t{7}, size_t{4093}, size_t{65536}, size_t{300001}}) {
    std::string got;
    Writer w(got);
    for (size_t at = 0; at < data.size(); at += piece) {
      w.Write(std::string_view(data).substr(at, piece));
    }
    w.Finish();
    EXPECT_EQ(got, want) << "pieces of " << piece;
  }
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

TEST(Gzip, ALimitStopsTheOutputWhereItWouldPassIt) {
  const std::string data(300000, 'z');
  const std::string z = Compress(data);
  const std::string two = Compress(data) + Compress(data);
  const struct {
    const std::string* stream;
    size_t limit;
    bool ok;
  } cases[] = {
      {&z, data.size(), true},       {&z, data.size() - 1, false},       {&z, 0, false},
      {&two, 2 * data.size(), true}, {&two, 2 * data.size() - 1, false},  // counted over members
      {&two, data.size(), false},
  };
  for (const auto& c : cases) {
    auto r = Decompress(*c.stream, c.limit);
    ASSERT_EQ(r.has_value(), c.ok) << c.limit;
    if (c.ok) {
      EXPECT_EQ(r->size(), c.limit);
    } else {
      EXPECT_EQ(r.error().message(),
                "gzip: the data is larger than " + std::to_string(c.limit) + " bytes");
      EXPECT_TRUE(r.error().Is(ErrorKind::invalid));
    }
  }
  EXPECT_EQ(*Decompress(Compress(""), 0), "");
}

}  // namespace
}  // namespace zorv::base::gzip
