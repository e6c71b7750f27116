/*
 * Checks GetURL, which joins a base endpoint and a request path and adds the parameters as a
 * query, together with the default coverage endpoint and PathSegment's escaping of a single path
 * segment. Each table row gives the full URL expected, and the error test pins the parser's exact
 * message.
 */
#include "pkg/korvane/korvane.h"

#include <gtest/gtest.h>

namespace zorv::korvane {
namespace {

TEST(GetURL, PlacesThePathUnderTheBaseWithASortedQuery) {
  // std::map iterates its keys in sorted order, so accountId comes before routingId in every
  // expected query.
  const std::map<std::string, std::string> ids = {{"routingId", "A1"}, {"accountId", "A1"}};
  struct Case {
    std::string base, path;
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {"https://app.korvane.io/gateway/coverage", "/coverage/api/v1/accounts/A1/reports/upload",
       ids,
       "https://app.korvane.io/gateway/coverage/coverage/api/v1/accounts/A1/reports/upload"
       "?accountId=A1&routingId=A1"},
      {"http://h", "/coverage/api/v1/x", ids,
       "http://h/coverage/api/v1/x?accountId=A1&routingId=A1"},
      {"http://h/", "/coverage/api/v1/x", {}, "http://h/coverage/api/v1/x"},
      {"http://h/gw/", "/x", {}, "http://h/gw/x"},
      {"http://h/gw", "x", {}, "http://h/gw/x"},
      // The base's own query and fragment never reach the request.
      {"http://h:8080/gw?token=s#frag", "/x", {}, "http://h:8080/gw/x"},
      // Values are query components: blanks become "+", separators are escaped.
      {"http://h/gw",
       "/x",
       {{"b", "a&b=c d/e"}, {"a", "1"}},
       "http://h/gw/x?a=1&b=a%26b%3Dc+d%2Fe"},
      // Dot segments are resolved, and a path with a blank or "?" stays a path.
      {"http://h/gw/api", "/v1/../v2/./r", {}, "http://h/gw/api/v2/r"},
      {"http://h/gw", "/a b?c", {}, "http://h/gw/a%20b%3Fc"},
  };
  for (const auto& c : cases) {
    auto got = GetURL(c.base, c.path, c.params);
    // ASSERT leaves the test at the first row that fails to parse, so later rows are not checked.
    ASSERT_TRUE(got) << c.base << " " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base << " + " << c.path;
  }
}

TEST(GetURL, ReturnsTheParserErrorForABadBase) {
  auto got = GetURL("://nope", "/x", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "parse \"://nope\": missing protocol scheme");
}

TEST(GetURL, DefaultEndpointIsTheGatewaysCoveragePath) {
  EXPECT_EQ(DefaultCoverageEndpoint(), "https://app.korvane.io/gateway/coverage");
}

TEST(PathSegment, EscapesSeparatorsAndRefusesDotSegments) {
  EXPECT_EQ(PathSegment("A1").value(), "A1");
  // The slashes and "?" are percent-escaped, so the ".." stays literal text inside one segment
  // instead of being resolved as in the GetURL table.
  EXPECT_EQ(PathSegment("a/../b?c").value(), "a%2F..%2Fb%3Fc");
  // A segment that is empty, "." or ".." is refused with an invalid error instead of being
  // escaped.
  for (const char* bad : {"", ".", ".."}) {
    auto got = PathSegment(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Is(base::ErrorKind::invalid));
  }
}

}  // namespace
}  // namespace zorv::korvane
