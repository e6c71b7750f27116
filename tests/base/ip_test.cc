/*
 * Checks the address helpers in base/ip: Parse reads an address literal and returns an IPv4-mapped
 * IPv6 address in its four-byte IPv4 form, ParsePrefix reads CIDR text whose Contains tests
 * membership, and IsLoopbackHost classifies a host string.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::base::ip {
namespace {

TEST(IPTest, ParseReadsMappedAddressesAsIPv4) {
  auto mapped = Parse("::ffff:10.1.2.3");
  auto plain = Parse("10.1.2.3");
  ASSERT_TRUE(mapped && plain);
  EXPECT_EQ(*mapped, *plain);
  EXPECT_EQ(mapped->size(), 4);
  // Only full literals parse: a host name, the two-part shorthand and a bracketed IPv6 literal are
  // each refused.
  EXPECT_FALSE(Parse("example.com"));
  EXPECT_FALSE(Parse("127.1"));
  EXPECT_FALSE(Parse("[::1]"));
}

TEST(IPTest, PrefixContains) {
  struct Case {
    std::string prefix, addr;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.200.1.1", true},      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.4.0/22", "192.168.7.9", true}, {"192.168.4.0/22", "192.168.8.1", false},
      {"fd00::/8", "fd12::1", true},           {"fd00::/8", "10.0.0.1", false},
      {"0.0.0.0/0", "8.8.8.8", true},
  };
  for (const auto& c : cases) {
    auto prefix = ParsePrefix(c.prefix);
    auto addr = Parse(c.addr);
    ASSERT_TRUE(prefix && addr) << c.prefix << " " << c.addr;
    EXPECT_EQ(prefix->Contains(*addr), c.in) << c.prefix << " " << c.addr;
  }
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/x", "host/8", "1.2.3.4/"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
}

TEST(IPTest, IsLoopbackHost) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},   {"LocalHost", true},
      {"127.0.0.1", true},   {"127.255.0.9", true},
      {"::1", true},         {"::ffff:127.0.0.1", true},
      {"localhost.", false}, {"localhost.example", false},
      {"127.1", false},      {"127.0.0.1.nip.io", false},
      {"128.0.0.1", false},  {"::2", false},
      {"", false},           {"[::1]", false},
  };
  // Names match without case but exactly, so a trailing dot fails; any 127.x.x.x literal counts,
  // as does its IPv4-mapped form.
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace zorv::base::ip
