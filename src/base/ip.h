// IP address literals as the program compares them: parsing (an IPv4-mapped IPv6 address is its
// IPv4 address), address prefixes, and the one loopback rule for host names of URLs.
#pragma once

#include <optional>
#include <string_view>

namespace zorv::base::ip {

struct Addr {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  // 4 or 16.
  int size() const;
  bool operator==(const Addr& other) const;
};

// "127.0.0.1", "::1", "::ffff:10.0.0.1" (read as 10.0.0.1); nothing for a name or bad text.
std::optional<Addr> Parse(std::string_view text);

// 127.0.0.0/8 or ::1.
bool IsLoopback(const Addr& addr);

// An address prefix such as "10.0.0.0/8" or "fd00::/8".
struct Prefix {
  Addr net;
  int bits = 0;
  // Whether `addr` (of the same family) lies in the prefix.
  bool Contains(const Addr& addr) const;
};

// "addr/bits" with bits within the family's width; nothing otherwise.
std::optional<Prefix> ParsePrefix(std::string_view text);

// Whether a URL's host (IPv6 without brackets) names this machine's loopback interface:
// "localhost" in any case, or a loopback address literal. Names are not resolved.
bool IsLoopbackHost(std::string_view host);

}  // namespace zorv::base::ip
