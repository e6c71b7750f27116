/*
 * Checks format-name lookup and the exclude patterns: names must match exactly, and a pattern is
 * either a regex after a "regex:" prefix, searched anywhere in the path, or a glob matched against
 * the whole path.
 */
#include "pkg/cov/format/format.h"

#include <gtest/gtest.h>

namespace zorv::cov::format {
namespace {

TEST(NewParserTest, NamesAreExact) {
  for (const char* name : {"go", "lcov", "coveralls", "cobertura", "clover", "jacoco"}) {
    EXPECT_TRUE(NewParser(name, {})) << name;
  }
  // Lookup folds no case and trims no spaces, and the error echoes the name as given, the empty
  // name included.
  for (const char* name : {"LCOV", "Go", "", "xml", "lcov "}) {
    auto p = NewParser(name, {});
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().message(), std::string("unsupported format: ") + name);
  }
}

// In the table an empty regex matches every path, "**" also stands for no directory, "*" stays
// inside one path component, "?" takes one character, braces give alternatives, both "!" and "^"
// negate a bracket, a backslash makes the next character literal, and a trailing slash does not
// match the files below it.
TEST(ExcludePatternTest, Matching) {
  const struct {
    std::string pattern, path;
    bool match;
  } cases[] = {
      {"regex:", "anything/at/all.go", true},
      {"regex:_test\\.go$", "pkg/a_test.go", true},
      {"regex:vendor/", "src/vendor/x.js", true},  // unanchored
      {"regex:^vendor/", "src/vendor/x.js", false},
      {"**/*.pb.go", "api/v1/x.pb.go", true},
      {"**/*.pb.go", "x.pb.go", true},
      {"src/**/gen/*.ts", "src/gen/a.ts", true},  // "**" also stands for no directory
      {"src/**/gen/*.ts", "src/a/b/gen/a.ts", true},
      {"src/*.ts", "src/a/b.ts", false},  // "*" stays inside one component
      {"*.go", "pkg/a.go", false},        // a glob matches the whole path
      {"pkg/?.go", "pkg/a.go", true},
      {"pkg/?.go", "pkg/ab.go", false},
      {"{cmd,internal}/**", "internal/x/y.go", true},
      {"{cmd,internal}/**", "pkg/x.go", false},
      {"[!a]*.go", "b.go", true},
      {"[!a]*.go", "a.go", false},
      {"[^a]*.go", "a.go", false},
      {"[a-c].go", "b.go", true},
      {"\\*.go", "*.go", true},
      {"\\*.go", "a.go", false},
      {"/abs/**/x.c", "/abs/p/x.c", true},
      {"dir/", "dir/x", false},
  };
  for (const auto& c : cases) {
    auto compiled = CompileExcludePatterns({c.pattern});
    ASSERT_TRUE(compiled) << c.pattern << ": " << compiled.error().message();
    EXPECT_EQ(MatchesAnyExcludePattern(c.path, *compiled), c.match) << c.pattern << " " << c.path;
  }
}

TEST(ExcludePatternTest, InvalidPatternsFailTheWholeCall) {
  const struct {
    std::string pattern, error;
  } cases[] = {
      {"regex:(",
       "invalid regex exclude pattern \"regex:(\": error parsing regexp: missing "
       "closing ): `(`"},
      {"regex:a**",
       "invalid regex exclude pattern \"regex:a**\": error parsing regexp: invalid "
       "nested repetition operator: `**`"},
      {"[]", "invalid glob exclude pattern \"[]\""},
      {"[^]", "invalid glob exclude pattern \"[^]\""},
      {"[!]", "invalid glob exclude pattern \"[!]\""},
      {"a[bc", "invalid glob exclude pattern \"a[bc\""},
      {"a\\", "invalid glob exclude pattern \"a\\\\\""},
      {"{a,b", "invalid glob exclude pattern \"{a,b\""},
      {"a}{", "invalid glob exclude pattern \"a}{\""},
  };
  for (const auto& c : cases) {
    // The valid pattern in front and the bad one behind leave the case's pattern as the one the
    // error names, so compilation reports the first invalid pattern in order.
    auto compiled = CompileExcludePatterns({"ok/**", c.pattern, "[also bad"});
    ASSERT_FALSE(compiled) << c.pattern;
    EXPECT_EQ(compiled.error().message(), c.error);
  }
  // Matching is tried in order and any pattern answers.
  auto both = CompileExcludePatterns({"a/*", "regex:\\.md$"});
  ASSERT_TRUE(both);
  // raw() keeps the pattern as written, prefix included.
  EXPECT_EQ((*both)[1].raw(), "regex:\\.md$");
  EXPECT_TRUE(MatchesAnyExcludePattern("docs/x.md", *both));
  EXPECT_TRUE(MatchesAnyExcludePattern("a/b", *both));
  EXPECT_FALSE(MatchesAnyExcludePattern("b/a", *both));
}

}  // namespace
}  // namespace zorv::cov::format
