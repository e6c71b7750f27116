// URL escaping and parsing as the program's peers expect them (Go's net/url rules).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zorv::base::url {

// url.QueryEscape: blank -> "+", A-Z a-z 0-9 - _ . ~ kept, every other byte %XX (upper case).
std::string QueryEscape(std::string_view s);

// url.PathEscape of one path segment: keeps A-Z a-z 0-9 - _ . ~ $ & + : = @, escapes the rest
// (blank as %20) with upper-case hex.
std::string PathEscape(std::string_view s);

// The escaped form of a whole plain path, as Go's URL.EscapedPath gives it for a path set as
// text: like PathEscape, but "/", ";" and "," stay as they are.
std::string EscapePath(std::string_view path);

// Undoes QueryEscape ("+" is a blank); an error for a bad "%" sequence.
Result<std::string> QueryUnescape(std::string_view s);

struct URL {
  std::string scheme;  // lower case
  std::string user_info;
  std::string host;  // without port; IPv6 without brackets
  std::string port;  // "" when absent
  std::string path;  // as written (escaped), "" when absent
  std::string raw_query;
  std::string fragment;
  bool has_user_info = false;  // an "@" was written, even with empty user info
  std::string opaque;          // what follows "scheme:" when no "/" does ("mailto:a@b")

  // host[:port], with brackets for IPv6.
  std::string HostPort() const;
  // path?query, with "/" for an empty path; bytes that cannot stand in a request line
  // (blanks, non-ASCII, quotes...) are %-escaped.
  std::string RequestURI() const;
  // The URL as text; with `redact_password` a password in the user info shows as "***".
  std::string String(bool redact_password = false) const;
};

// A URL's text as it may be shown in logs and messages: a password in its user info reads
// "xxxxx" ("https://user:xxxxx@host/"), as Go's URL.Redacted writes it; the rest is unchanged.
std::string Redact(std::string_view text);

// Parses an absolute URL ("scheme://host[:port]/path?query#fragment"). Errors (kind invalid)
// read like Go's: `parse "x": missing protocol scheme`, `parse "...": invalid port ":x" after
// host`.
Result<URL> Parse(std::string_view text);

// Parses an absolute or relative reference as Go's url.Parse does (the scheme may be empty).
Result<URL> ParseReference(std::string_view text);

// `ref` resolved against `base` (RFC 3986 section 5.2, dot segments removed), as Go's
// URL.ResolveReference.
URL ResolveReference(const URL& base, const URL& ref);

}  // namespace zorv::base::url
