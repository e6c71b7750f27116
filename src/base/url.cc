/*
 * Parses URL text into the URL struct's fields, writes a URL back as text, escapes and unescapes
 * its parts, and resolves one URL against another. ParseReference rejects control bytes and splits
 * off the fragment. ParseWithoutFragment then splits scheme, query, authority (through
 * ParseAuthority) and path, in that order, and Parse additionally demands a scheme. Paths, queries
 * and user info are stored still escaped; BadEscape checks their % sequences when parsing.
 * RequestURI and String write the stored text back, escaping only bytes a request line cannot
 * carry.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/fmt.h"

namespace zorv::base::url {

namespace {

// Escapes are written with upper-case hex; reading accepts either case.
constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers check IsHex first; any other byte falls into the upper-case branch.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsCTL(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Byte 0xE9 becomes "%E9".
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Characters that may stay as they are in a path or query of a request line; everything else
// (blanks, controls, non-ASCII, quotes, braces...) is escaped. "%" stays: the text is already
// escaped and its sequences were checked when it was parsed.
bool FitsRequestLine(unsigned char c, bool in_query) {
  // A '?' inside a path would start a query, so only the query keeps it.
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '%':
    case '[':
    case ']':
      return true;
    case '?':
      return in_query;
    default:
      return false;
  }
}

// For a path, "/a b" becomes "/a%20b".
std::string EscapeForRequestLine(std::string_view s, bool in_query) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (FitsRequestLine(c, in_query)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// The first bad "%" sequence of `s`, as Go's EscapeError reports it, or nothing.
std::optional<std::string> BadEscape(std::string_view s) {
  // "a%2" reports "%2" and "%zz1" reports "%zz". After a good sequence its two hex digits are
  // skipped, so "%25%" reports only the last "%".
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return std::string(s.substr(i, 3));
    }
    i += 2;
  }
  return std::nullopt;
}

Error EscapeError(std::string_view bad) {
  return Error(Sprintf("invalid URL escape %s", Quote(bad)), ErrorKind::invalid);
}

Error ParseError(std::string_view text, const Error& cause) {
  // The message reads parse, the quoted text, a colon, then the cause's own message.
  return Error(Sprintf("parse %s: %s", Quote(text), cause.message()), ErrorKind::invalid)
      .Wrapping(cause);
}

// Splits "scheme:rest"; an empty scheme when the text does not start with one.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme", ErrorKind::invalid);
      std::string scheme(raw.substr(0, i));
      for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    // Any other character before a ":" means there is no scheme at all.
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

// A lone ":" passes; "8080" without its colon fails.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (unsigned char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserInfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsUnreserved(c)) continue;
    switch (c) {
      case ':':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ValidHostByte(unsigned char c) {
  // Bytes of 0x80 and up pass as they are.
  if (c >= 0x80 || IsUnreserved(c)) return true;
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

// The last '@' splits off the user info, which may itself hold '@': "a@b@host" has user info
// "a@b". A bracketed host keeps what lies between the brackets, so "[::1]:80" gives host "::1" and
// port "80". Otherwise the last ':' starts the port. The port is stored without its colon, so
// "host:" leaves it empty.
Result<void> ParseAuthority(std::string_view authority, URL& u) {
  std::string_view host = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    if (!ValidUserInfo(info)) return Fail("net/url: invalid userinfo", ErrorKind::invalid);
    if (auto bad = BadEscape(info)) return Fail(EscapeError(*bad));
    u.user_info = std::string(info);
    u.has_user_info = true;
    host = authority.substr(at + 1);
  }
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host", ErrorKind::invalid);
    port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return Fail(Sprintf("invalid port %s after host", Quote(port)), ErrorKind::invalid);
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return Fail(Sprintf("invalid port %s after host", Quote(port)), ErrorKind::invalid);
    }
    host = host.substr(0, colon);
  }
  for (unsigned char c : host) {
    if (!ValidHostByte(c)) {
      return Fail(Sprintf("invalid character %s in host name", Quote(std::string(1, c))),
                  ErrorKind::invalid);
    }
  }
  u.host = std::string(host);
  u.port = port.empty() ? "" : std::string(port.substr(1));
  return {};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  URL u;
  // A lone "*" is kept as the path with no further parsing.
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto [scheme, rest] = ZORV_TRY(SplitScheme(raw));
  u.scheme = std::move(scheme);
  // The query starts at the first '?' of the text, even one inside the authority.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // With a scheme and no leading slash the rest is opaque: "mailto:a@b" has opaque "a@b".
      u.opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon", ErrorKind::invalid);
    }
  }
  // The authority follows "//" whenever there is a scheme. Without a scheme, text starting "///"
  // is left as a path. "//host/p" gives host "host" and path "/p", while "///p" stays the path
  // "///p".
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    ZORV_CHECK(ParseAuthority(authority, u));
  }
  if (auto bad = BadEscape(rest)) return Fail(EscapeError(*bad));
  u.path = std::string(rest);
  return u;
}

// Go's resolvePath: joins and removes "." and ".." segments, keeping a trailing slash.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  // An empty ref keeps base. A relative ref replaces what follows base's last slash, so base
  // "/a/b" with ref "c" gives "/a/c". An absolute ref replaces base entirely.
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view{} : base.substr(0, i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  // Each segment is appended after a slash. "." is dropped, and ".." removes the last segment
  // written without ever rising above the root: "/a/b/../../../c" gives "/c".
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A path ending in "." or ".." keeps a trailing slash: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // An absolute path's leading empty segment writes a second slash after the initial one; this
  // removes it.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

// "a b&c" gives "a+b%26c".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// '/' is escaped here: "a/b" gives "a%2Fb".
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep =
        IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// '/', ';' and ',' are kept, and every other byte goes through PathEscape alone: "/a b" gives
// "/a%20b".
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c == '/' || c == ';' || c == ',') {
      out += static_cast<char>(c);
    } else {
      out += PathEscape(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  // Checking every % sequence first lets the loop read two hex digits after each '%' without
  // bounds checks. "a+b%21" gives "a b!".
  if (auto bad = BadEscape(s)) return Fail(EscapeError(*bad));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string URL::HostPort() const {
  // A host holding ':' is bracketed: host "::1" with port "80" gives "[::1]:80".
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string URL::RequestURI() const {
  std::string out;
  // An opaque part starting with "//" gets the scheme in front. An empty path is sent as "/".
  if (!opaque.empty()) {
    out = opaque.starts_with("//") ? scheme + ":" + opaque : opaque;
  } else {
    out = path.empty() ? "/" : EscapeForRequestLine(path, false);
  }
  if (!raw_query.empty()) out += "?" + EscapeForRequestLine(raw_query, true);
  return out;
}

std::string URL::String(bool redact_password) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // "//" is written only when a host, path or user info follows. With redact_password,
    // everything after the first ':' of the user info becomes "***".
    if (!scheme.empty() || !host.empty() || has_user_info) {
      if (!host.empty() || !path.empty() || has_user_info) out += "//";
      if (has_user_info) {
        size_t colon = user_info.find(':');
        if (redact_password && colon != std::string::npos) {
          out += user_info.substr(0, colon) + ":***";
        } else {
          out += user_info;
        }
        out += "@";
      }
      out += HostPort();
    }
    // A relative path after a host needs a slash between them.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

std::string Redact(std::string_view text) {
  // Worked on the text itself, so that a URL that does not parse hides its password too and
  // the rest stays byte for byte.
  const size_t slashes = text.find("://");
  if (slashes == std::string_view::npos) return std::string(text);
  const size_t start = slashes + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

Result<URL> ParseReference(std::string_view text) {
  // Control bytes are rejected anywhere, the fragment included. The fragment starts at the first
  // '#'.
  for (unsigned char c : text) {
    if (IsCTL(c)) {
      return Fail(
          ParseError(text, Error("net/url: invalid control character in URL", ErrorKind::invalid)));
    }
  }
  std::string_view without_fragment = text;
  std::string_view fragment;
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    without_fragment = text.substr(0, hash);
    fragment = text.substr(hash + 1);
  }
  auto u = ParseWithoutFragment(without_fragment);
  // Errors name the whole text, fragment and all.
  if (!u) return Fail(ParseError(text, u.error()));
  u->fragment = std::string(fragment);
  return u;
}

Result<URL> Parse(std::string_view text) {
  URL u = ZORV_TRY(ParseReference(text));
  // A reference without a scheme, such as "/a/b", fails here.
  if (u.scheme.empty()) {
    return Fail(ParseError(text, Error("missing protocol scheme", ErrorKind::invalid)));
  }
  return u;
}

// A ref with its own scheme, host or user info keeps them, and only its path is cleaned. An opaque
// ref drops authority and path. Otherwise the authority comes from base and the paths are merged:
// base "/a/b" and ref "c?x" give "/a/c?x".
URL ResolveReference(const URL& base, const URL& ref) {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.has_user_info) {
    u.path = ResolvePath(ref.path, "");
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user_info.clear();
    u.has_user_info = false;
    u.host.clear();
    u.port.clear();
    u.path.clear();
    return u;
  }
  // An empty ref takes base's query, and base's fragment too unless it has its own.
  if (ref.path.empty() && ref.raw_query.empty()) {
    u.raw_query = base.raw_query;
    if (ref.fragment.empty()) u.fragment = base.fragment;
  }
  u.host = base.host;
  u.port = base.port;
  u.user_info = base.user_info;
  u.has_user_info = base.has_user_info;
  u.path = ResolvePath(base.path, ref.path);
  return u;
}

}  // namespace zorv::base::url
