/*
 * Checks that CompileRegexp rejects malformed patterns with an exact message and the invalid error
 * kind. It also checks that a compiled result dereferences to an RE2 that matches anywhere in the
 * text unless the pattern anchors itself.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

namespace zorv::base {
namespace {

TEST(RegexTest, CompileErrorsReadAsTheOriginalPackageWordsThem) {
  const struct {
    std::string_view expr;
    // The quoted fragment in a message is not always the whole expression: it is `**` for a**, z-a
    // for [z-a], and empty for a lone backslash.
    std::string_view message;
  } cases[] = {
      {"(", "error parsing regexp: missing closing ): `(`"},
      {"a(b", "error parsing regexp: missing closing ): `a(b`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"\\q", "error parsing regexp: invalid escape sequence: `\\q`"},
  };
  for (const auto& c : cases) {
    auto r = CompileRegexp(c.expr);
    // Stops this case before r.error() is read on a result that holds no error.
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().Is(ErrorKind::invalid));
  }
}

TEST(RegexTest, CompiledExpressionsMatchUnanchored) {
  auto r = CompileRegexp("_test\\.go$");
  ASSERT_TRUE(r);
  EXPECT_TRUE(re2::RE2::PartialMatch("pkg/a_test.go", **r));
  // The `$` pins the match to the end of the text, so the trailing .orig makes it fail.
  EXPECT_FALSE(re2::RE2::PartialMatch("pkg/a_test.go.orig", **r));
  auto empty = CompileRegexp("");
  ASSERT_TRUE(empty);
  // An empty pattern matches at offset zero of any text.
  EXPECT_TRUE(re2::RE2::PartialMatch("anything", **empty));
}

}  // namespace
}  // namespace zorv::base
