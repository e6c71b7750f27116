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

  // host[:port], with brackets for IPv6.
  std::string HostPort() const;
  // path?query, with "/" for an empty path.
  std::string RequestURI() const;
};

// Parses an absolute URL ("scheme://host[:port]/path?query#fragment").
Result<URL> Parse(std::string_view text);

}  // namespace zorv::base::url
