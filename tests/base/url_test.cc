#include "base/url.h"

#include <gtest/gtest.h>

namespace zorv::base::url {
namespace {

TEST(QueryEscape, EscapesAllButUnreservedAndTurnsBlanksIntoPlus) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"/?&=#%:@$,;", "%2F%3F%26%3D%23%25%3A%40%24%2C%3B"},
      {"\n\t", "%0A%09"},
      {"é", "%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(PathEscape, KeepsSegmentCharactersAndEscapesSeparators) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a b", "a%20b"},   {"$&+:=@", "$&+:=@"}, {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe"},
      {"100%", "100%25"}, {"é~", "%C3%A9~"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

TEST(EscapePath, KeepsSeparatorsOfAWholePath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a b/c", "/a%20b/c"},
      {"a/b;c,d?e#f", "a/b;c,d%3Fe%23f"},
      {"100%/é", "100%25/%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.in), c.want) << c.in;
}

TEST(QueryUnescape, UndoesEscapingAndRejectsBadSequences) {
  EXPECT_EQ(QueryUnescape("a+b%20c%2B%c3%A9").value(), "a b c+é");
  struct Case {
    std::string in, want;
  } bad[] = {
      {"%zz", "invalid URL escape \"%zz\""},
      {"ab%4", "invalid URL escape \"%4\""},
      {"x%", "invalid URL escape \"%\""},
  };
  for (const auto& c : bad) {
    auto r = QueryUnescape(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrorKind::invalid));
  }
}

TEST(UrlParse, SplitsTheParts) {
  auto u = Parse("HTTPS://user:pw@Example.COM:8443/a%20b/c?x=1&y=a+b#frag").value();
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.user_info, "user:pw");
  EXPECT_EQ(u.host, "Example.COM");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.path, "/a%20b/c");
  EXPECT_EQ(u.raw_query, "x=1&y=a+b");
  EXPECT_EQ(u.fragment, "frag");
  EXPECT_EQ(u.HostPort(), "Example.COM:8443");
  EXPECT_EQ(u.RequestURI(), "/a%20b/c?x=1&y=a+b");
  EXPECT_EQ(u.String(), "https://user:pw@Example.COM:8443/a%20b/c?x=1&y=a+b#frag");
  EXPECT_EQ(u.String(true), "https://user:***@Example.COM:8443/a%20b/c?x=1&y=a+b#frag");
}

TEST(UrlParse, HandlesIPv6HostsAndMissingParts) {
  auto v6 = Parse("http://[::1]:9000/x").value();
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, "9000");
  EXPECT_EQ(v6.HostPort(), "[::1]:9000");

  auto bare = Parse("http://h").value();
  EXPECT_EQ(bare.port, "");
  EXPECT_EQ(bare.path, "");
  EXPECT_EQ(bare.RequestURI(), "/");
  EXPECT_EQ(bare.String(), "http://h");
}

TEST(UrlParse, RequestURIEscapesWhatCannotStandInARequestLine) {
  EXPECT_EQ(Parse("http://h/a b/\"q\"?k=a b").value().RequestURI(), "/a%20b/%22q%22?k=a%20b");
  EXPECT_EQ(Parse("http://h/ok/%41?a=%2F").value().RequestURI(), "/ok/%41?a=%2F");
}

TEST(UrlParse, RejectsMalformedURLsWithGoTexts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"no-scheme/path", "parse \"no-scheme/path\": missing protocol scheme"},
      {"http://h:abc/", "parse \"http://h:abc/\": invalid port \":abc\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrorKind::invalid));
  }
}

TEST(ResolveReference, FollowsRFC3986Examples) {
  auto base = Parse("http://a/b/c/d;p?q").value();
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},     {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},   {"/g", "http://a/g"},
      {"//g", "http://g"},         {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"}, {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},    {"../../../g", "http://a/g"},
      {"/./g/../h", "http://a/h"}, {"https://other:8443/x?z", "https://other:8443/x?z"},
  };
  for (const auto& c : cases) {
    auto ref = ParseReference(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(ResolveReference(base, *ref).String(), c.want) << c.ref;
  }
}

TEST(Redact, HidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://user:secret@host/korvane-qvd/", "https://user:xxxxx@host/korvane-qvd/"},
      {"https://user:secret@host", "https://user:xxxxx@host"},
      {"http://u:p@ss@127.0.0.1:8080/x?a=b@c", "http://u:xxxxx@127.0.0.1:8080/x?a=b@c"},
      {"https://:secret@host/", "https://:xxxxx@host/"},
      {"https://user:@host/", "https://user:xxxxx@host/"},
      {"https://user:secret@host:bad/", "https://user:xxxxx@host:bad/"},  // does not parse
      {"https://user@host/", "https://user@host/"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://host:443/", "https://host:443/"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zorv::base::url
