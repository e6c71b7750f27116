/*
 * Turns address text into an Addr, reading an IPv4-mapped IPv6 address as plain IPv4 so both
 * spellings compare equal. ParsePrefix builds on Parse and on the family's width from size(), and
 * Contains then matches whole bytes before a masked partial byte. IsLoopbackHost tries the name
 * "localhost" first and only then an address literal.
 */
#include "base/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string>

namespace zorv::base::ip {

// Any family but AF_INET counts as 16 bytes, including a default Addr whose family is 0.
int Addr::size() const { return family == AF_INET ? 4 : 16; }

bool Addr::operator==(const Addr& other) const {
  return family == other.family && std::memcmp(bytes, other.bytes, size()) == 0;
}

std::optional<Addr> Parse(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  Addr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address is the IPv4 address, as Go's net.IP treats it.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, 12) == 0) {
      Addr v4;
      v4.family = AF_INET;
      std::memcpy(v4.bytes, ip.bytes + 12, 4);
      return v4;
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const Addr& addr) {
  if (addr.family == AF_INET) return addr.bytes[0] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(addr.bytes, kOne, 16) == 0;
}

bool Prefix::Contains(const Addr& addr) const {
  if (addr.family != net.family) return false;
  // For bits 12: full is 1 and rest is 4, so byte 0 is compared whole and byte 1 under mask 0xf0.
  // A full-width prefix returns before bytes[full] is read.
  int full = bits / 8;
  if (std::memcmp(addr.bytes, net.bytes, full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (addr.bytes[full] & mask) == (net.bytes[full] & mask);
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  // The whole text after the slash must be digits, so "/", "/+8" and "/8 " are all refused.
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || p != bits_text.data() + bits_text.size() || bits < 0 ||
      bits > addr->size() * 8) {
    return std::nullopt;
  }
  return Prefix{*addr, bits};
}

bool IsLoopbackHost(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  // The two-range form demands equal length, and only the host's characters are lowered.
  if (std::equal(host.begin(), host.end(), kLocalhost.begin(), kLocalhost.end(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
    return true;
  }
  auto addr = Parse(host);
  return addr && IsLoopback(*addr);
}

}  // namespace zorv::base::ip
