#include "base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
  // The trailer's size is then the last member's alone, far below the whole.
  std::string big;
  for (int i = 0; i < 300000; ++i) big += std::to_string(i) + ";";
  r = Decompress(Compress(big) + Compress("end"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, big + "end");
}

// Text that compresses well, then noise that does not.
std::string Mixed() {
  std::string data;
  for (int i = 0; i < 60000; ++i) data += "\"src/App" + std::to_string(i % 97) + ".java\":";
  uint64_t x = 88172645463325252u;
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    data.push_back(static_cast<char>(x));
  }
  return data;
}

TEST(Gzip, ParallelMembersReadBackAsTheDataJoined) {
  const std::string data = Mixed();
  testing::TempDir dir;
  const struct {
    size_t workers, member, piece;
  } cases[] = {{1, 1 << 20, 4096}, {3, 4093, 7}, {4, 65536, 100000}, {8, 1, 65536}};
  for (const auto& c : cases) {
    for (const std::string_view input : {std::string_view(), std::string_view(data)}) {
      if (c.member == 1 && !input.empty()) continue;  // a member per byte: correct but slow
      std::string got = "prefix";
      ParallelWriter w(got, {.workers = c.workers, .level = 1, .member_size = c.member});
      for (size_t at = 0; at < input.size(); at += c.piece) w.Write(input.substr(at, c.piece));
      w.Finish();
      ASSERT_TRUE(got.starts_with("prefix"));
      const std::string z = got.substr(6);
      auto back = Decompress(z);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, input) << c.workers << " workers, members of " << c.member;
      if (input.empty()) continue;
      // gunzip reads the members as one file too.
      dir.Write("p.gz", z);
      testing::RunOptions o;
      o.argv = {"/bin/sh", "-c", "gzip -dc p.gz"};
      o.cwd = dir.str();
      o.env = {{"PATH", "/usr/bin:/bin"}};
      auto r = testing::Run(o);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, input) << c.workers << " workers, members of " << c.member;
    }
  }
}

// A sink gets the stream that the string form holds, one whole member a call, in order, while
// later pieces are still being written.
TEST(Gzip, ParallelWriterSinkGetsWholeMembersInOrder) {
  const std::string data = Mixed();
  for (const size_t workers : {size_t{1}, size_t{4}}) {
    std::string whole;
    {
      ParallelWriter w(whole, {.workers = workers, .level = 1, .member_size = 9000});
      w.Write(data);
      w.Finish();
    }
    std::vector<std::string> members;
    size_t before_finish = 0;
    ParallelWriter w([&](std::string_view m) { members.emplace_back(m); },
                     {.workers = workers, .level = 1, .member_size = 9000});
    for (size_t at = 0; at < data.size(); at += 1000)
      w.Write(std::string_view(data).substr(at, 1000));
    before_finish = members.size();
    w.Finish();
    EXPECT_GT(before_finish, 0u) << workers << " workers";
    ASSERT_EQ(members.size(), (data.size() + 8999) / 9000);
    std::string joined;
    for (size_t i = 0; i < members.size(); ++i) {
      auto one = Decompress(members[i]);
      ASSERT_TRUE(one) << i << ": " << one.error().message();
      EXPECT_EQ(*one, data.substr(i * 9000, 9000)) << i;
      joined += members[i];
    }
    EXPECT_EQ(joined, whole) << workers << " workers";
  }
}

// Members made one at a time, of pieces cut anywhere, are the writer's members of the same
// pieces: joined in any grouping they read back as the data.
TEST(Gzip, SizedMembersMadeApartAreTheWritersMembers) {
  const std::string data = Mixed();
  const size_t cut = data.size() / 3;
  std::string apart;
  AppendSizedMember(data.substr(0, cut), 1, apart);
  const size_t first = apart.size();
  AppendSizedMember(data.substr(cut), 1, apart);
  std::string joined;
  ParallelWriter w(joined, {.workers = 2, .level = 1, .member_size = cut});
  w.Write(data.substr(0, cut));
  w.Finish();
  EXPECT_EQ(joined, apart.substr(0, first));
  auto back = Decompress(apart);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, data);
  std::string empty;
  AppendSizedMember("", 1, empty);
  EXPECT_EQ(*Decompress(empty + apart), data);
}

TEST(Gzip, ParallelWriterDroppedUnfinishedLeavesNoThreadBehind) {
  std::string got;
  {
    ParallelWriter w(got, {.workers = 4, .level = 1, .member_size = 1000});
    w.Write(Mixed());
  }
  // Whatever was appended is a prefix of the members; nothing writes after the destructor.
  const size_t size = got.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(got.size(), size);
}

TEST(Gzip, TheLimitHoldsForOneMemberAndForSeveral) {
  const std::string data = Mixed();
  std::string members;
  ParallelWriter w(members, {.workers = 2, .level = 1, .member_size = 100000});
  w.Write(data);
  w.Finish();
  for (const std::string& z : {Compress(data), members}) {
    auto r = Decompress(z, data.size());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, data);
    for (const size_t limit : {data.size() - 1, size_t{1000}, size_t{0}}) {
      r = Decompress(z, limit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "gzip: the data is larger than " + std::to_string(limit) + " bytes");
      EXPECT_TRUE(r.error().Is(ErrorKind::invalid));
    }
  }
  // Empty data is within any limit.
  auto r = Decompress(Compress(""), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(Gzip, DamagedStreamsAreErrorsNotPartialData) {
  const std::string z = Compress(std::string(5000, 'q') + "tail");
  std::string flipped = z;
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC-32
  // A trailer that claims far more (or less) data than there is: the reader sizes its buffer
  // from it, but must still find the stream damaged.
  std::string huge = z, small = z;
  huge[huge.size() - 1] = '\x7f';
  small[small.size() - 4] ^= 1;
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
      {huge, "gzip: invalid checksum"},
      {small, "gzip: invalid checksum"},
      {z + "junk", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto r = Decompress(c.input);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(Decompress(body));
}

// Members that name their own length are inflated side by side; a damaged one must still read
// as the one-by-one reader reads it: the same error, or the same data when only the length
// field lies.
TEST(Gzip, DamagedSizedMembersFailAsTheyWouldOneByOne) {
  const std::string data = Mixed();
  std::string z;
  ParallelWriter w(z, {.workers = 3, .level = 1, .member_size = 50000});
  w.Write(data);
  w.Finish();
  // The second member starts where the first one's length field says.
  ASSERT_EQ(z.substr(10, 4), std::string("\x08\x00ZM", 4));
  const size_t first = static_cast<unsigned char>(z[16]) | static_cast<unsigned char>(z[17]) << 8 |
                       static_cast<unsigned char>(z[18]) << 16;
  ASSERT_LT(first, z.size());
  ASSERT_EQ(z.substr(first, 4), std::string("\x1f\x8b\x08\x04", 4));
  auto damaged = [&](size_t at, char mask) {
    std::string d = z;
    d[at] ^= mask;
    return d;
  };
  // The members hold the same amount of data but for the last, so a length that takes in the
  // second member as well still names a member of the first one's size.
  const size_t second = static_cast<unsigned char>(z[first + 16]) |
                        static_cast<unsigned char>(z[first + 17]) << 8 |
                        static_cast<unsigned char>(z[first + 18]) << 16;
  ASSERT_LT(first + second, z.size());
  std::string covering = z;
  for (int i = 0; i < 4; ++i) covering[16 + i] = static_cast<char>((first + second) >> (8 * i));
  const struct {
    std::string name, input, error;  // no error: reads back as the data
  } cases[] = {
      {"a length that covers the next member", covering, ""},
      {"a length that points inside the next member", damaged(16, 0x10), ""},
      {"a length past the end", damaged(18, 0x70), ""},
      {"the first member's checksum", damaged(first - 6, 0x55), "gzip: invalid checksum"},
      {"the first member's size", damaged(first - 4, 0x01), "gzip: invalid checksum"},
      {"the last member's checksum", damaged(z.size() - 6, 0x55), "gzip: invalid checksum"},
      {"cut inside the last member", z.substr(0, z.size() - 3), "unexpected EOF"},
      {"cut inside the first member", z.substr(0, first / 2), "unexpected EOF"},
      {"junk after the members", z + "junk", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto r = Decompress(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_TRUE(*r == data) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  EXPECT_FALSE(Decompress(damaged(first + 40, 0x7f)));  // inside the second member's body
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
