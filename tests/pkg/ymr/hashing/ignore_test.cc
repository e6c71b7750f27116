/*
 * Tests IgnoreParser, which turns ignore rule lines into patterns and decides whether a hash key
 * of the form "path:kind" or "path@symbol:kind" is dropped. The rules come from strings or from
 * the ".qvd-ignore" files under ".korvane", and the last rule that matches a key decides it.
 * Besides whole rule sets, the tests check the pieces underneath: the line grammar, glob matching
 * through internal::MatchPattern, and key splitting through internal::ParseSymbolString. They also
 * show that FilterHashes and Clone leave their inputs alone, and that a file which fails to load
 * adds none of its rules.
 */
#include "pkg/ymr/hashing/ignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.h"

namespace zorv::ymr::hashing {
namespace {

// Builds a parser from rule lines alone, with no file access, so each table case starts from
// nothing.
IgnoreParser Rules(const std::vector<std::string>& lines) {
  IgnoreParser p;
  p.LoadIgnoreFromStrings(lines);
  return p;
}

// Each case lists rules, then keys that must be ignored, then keys that must be kept. Order
// matters: with "*.java" then "!src/Keep.java", the negation matches last and keeps the key, while
// the reversed order lets "*.java" win. The "@" cases show that a symbol rule matches only keys
// carrying that exact symbol, not the file's "rest" or "file" keys.
TEST(IgnoreRules, RuleTable) {
  const struct {
    std::vector<std::string> rules;
    std::vector<std::string> ignored;
    std::vector<std::string> kept;
  } cases[] = {
      {{"build/"},
       {"build/out.txt:file", "a/build/x/y.java:rest", "x/build:file"},
       {"builder/x:file", "src/A.java:rest"}},
      {{"/docs/*"}, {"docs/a.md:file"}, {"docs/a/b.md:file", "x/docs/a.md:file"}},
      {{"/src/**"}, {"src/A.java:rest"}, {"src/a/B.java:rest"}},
      {{"src/**"}, {"src/a/B.java:rest", "srcgen/A.java:rest", "src:file"}, {"x/src/A.java:rest"}},
      {{"src/**/test/*.java"},
       {"src/test/T.java:rest", "src/a/b/test/T.java@t:method"},
       {"src/test/a/T.java:rest", "lib/test/T.java:rest"}},
      {{"**/*.java"}, {"A.java:rest", "a/b/C.java@<init>:constructor"}, {"a/b/C.jav:file"}},
      {{"a/**/b/**/c"}, {"a/**/b/**/c:file", "a/x/b/y/c:file"}, {"a/x/y/b/c:file", "a/b/c:file"}},
      {{"*.java", "!src/Keep.java"}, {"a/B.java:rest"}, {"src/Keep.java:rest"}},
      {{"!src/Keep.java", "*.java"}, {"src/Keep.java:rest", "a/B.java:rest"}, {}},
      {{"src/App.java@toString"},
       {"src/App.java@toString:method"},
       {"src/App.java:rest", "src/App.java@other:method", "src/App.java:file"}},
      {{"src/App.java@<init>"},
       {"src/App.java@<init>:constructor"},
       {"src/App.java@init:method", "src/App.java:rest"}},
      {{"test"}, {"a/test/b.txt:file", "test:file", "x/test:file"}, {"a/tests/b.txt:file"}},
      {{"*.ts"}, {"web/@scope/pkg/index.ts:file"}, {"web/@scope/pkg/index.js:file"}},
      // A path rule is cut at its last "@", so it cannot name a path that holds one.
      {{"web/@scope/pkg/index.ts"}, {}, {"web/@scope/pkg/index.ts:file"}},
      {{"@toString"}, {}, {"A.java@toString:method", "A.java:rest"}},
      {{"! x"}, {}, {"x:file"}},
      {{"  # comment", "", "   "}, {}, {"# comment:file"}},
  };
  // A failure message prints the rule set and the key, since one loop covers every case.
  for (const auto& c : cases) {
    const IgnoreParser p = Rules(c.rules);
    for (const auto& key : c.ignored) {
      EXPECT_TRUE(p.ShouldIgnore(key)) << ::testing::PrintToString(c.rules) << " " << key;
    }
    for (const auto& key : c.kept) {
      EXPECT_FALSE(p.ShouldIgnore(key)) << ::testing::PrintToString(c.rules) << " " << key;
    }
  }
}

// Calls the matcher directly, so only the glob syntax is under test, without rule parsing or key
// splitting.
TEST(IgnoreRules, GlobFormsFollowThePathMatcher) {
  const struct {
    std::string pattern;
    std::string path;
    bool match;
  } cases[] = {
      {"/a/*.txt", "a/x.txt", true},
      {"/a/*.txt", "a/b/x.txt", false},      // "*" never crosses "/"
      {"/a/?.txt", "a/\xC3\xA9.txt", true},  // "?" is one character, not one byte
      {"/a/?.txt", "a/ab.txt", false},
      {"/a/[xy].txt", "a/y.txt", true},
      {"/a/[^xy].txt", "a/y.txt", false},
      {"/a/[^xy].txt", "a/z.txt", true},
      {"/a/[!xy].txt", "a/!.txt", true},  // "!" is no negation inside a class
      {"/a/[!xy].txt", "a/z.txt", false},
      {"/a/[a-c].txt", "a/b.txt", true},
      {"/a/\\*.txt", "a/*.txt", true},
      {"/a/\\*.txt", "a/x.txt", false},
      {"/a/[x", "a/[x", false},  // malformed patterns match nothing
      {"/a/x\\", "a/x\\", false},
      {"/a/[]", "a/]", false},
      {"/a/[-a]", "a/-", false},
      {"/a/[a-]", "a/a", false},
  };
  for (const auto& c : cases) {
    IgnorePattern rule;
    // Only Pattern is set, and the third argument is empty, so neither a symbol nor a directory
    // flag takes part.
    rule.Pattern = c.pattern;
    EXPECT_EQ(internal::MatchPattern(rule, c.path, ""), c.match) << c.pattern << " " << c.path;
  }
}

// Each line is trimmed, and a leading "!" sets Negate. A trailing "/" sets Directory and is
// dropped. The line is split at its last "@", with spaces around both parts trimmed, so "x@y@ z"
// gives the pattern "x@y" and the symbol "z", and "dir/@" gives an empty symbol.
TEST(IgnoreRules, LineGrammar) {
  const IgnoreParser p = Rules({"  !build/ ", "src/A.java @ run ", "x@y@ z", "dir/@"});
  const auto& r = p.patterns();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_TRUE(r[0].Negate);
  EXPECT_TRUE(r[0].Directory);
  EXPECT_EQ(r[0].Pattern, "build");
  EXPECT_EQ(r[1].Pattern, "src/A.java");
  EXPECT_EQ(r[1].SymbolName, "run");
  EXPECT_EQ(r[2].Pattern, "x@y");
  EXPECT_EQ(r[2].SymbolName, "z");
  EXPECT_EQ(r[3].Pattern, "dir");
  EXPECT_TRUE(r[3].Directory);
  EXPECT_EQ(r[3].SymbolName, "");
}

// The kind follows the last ":", so "c:/x@y:method" keeps "c:/x" as its path. A key without ":" is
// all path, with an empty symbol and kind. In the ".ts" case the "@" inside the path yields no
// symbol.
TEST(IgnoreRules, KeysSplitIntoPathSymbolAndKind) {
  const struct {
    std::string key, path, symbol, kind;
  } cases[] = {
      {"a/B.java@run:method", "a/B.java", "run", "method"},
      {"a/B.java@<init>:constructor", "a/B.java", "<init>", "constructor"},
      {"web/@scope/pkg/index.ts:file", "web/@scope/pkg/index.ts", "", "file"},
      {"a/B.java:rest", "a/B.java", "", "rest"},
      {"no-colon", "no-colon", "", ""},
      {"c:/x@y:method", "c:/x", "y", "method"},
  };
  for (const auto& c : cases) {
    const internal::SymbolKey k = internal::ParseSymbolString(c.key);
    EXPECT_EQ(k.path, c.path) << c.key;
    EXPECT_EQ(k.symbol, c.symbol) << c.key;
    EXPECT_EQ(k.kind, c.kind) << c.key;
  }
}

// FilterHashes returns a new map: the input still holds both entries afterwards, and nullptr gives
// an empty map. Rules loaded into the clone do not reach base. Base drops a.java under "*.java",
// while the batch then un-ignores a.java and ignores b.txt, so the two results are exact
// opposites.
TEST(IgnoreRules, FilterLeavesTheInputAndCloneSeparatesBatches) {
  const SymbolHashMap hashes = {{"a.java:rest", "1"}, {"b.txt:file", "2"}};
  IgnoreParser none;
  EXPECT_EQ(none.FilterHashes(hashes), hashes);
  EXPECT_EQ(none.FilterHashes(nullptr), SymbolHashMap{});

  const IgnoreParser base = Rules({"*.java"});
  IgnoreParser batch = base.Clone();
  batch.LoadIgnoreFromStrings({"!a.java", "b.txt"});
  EXPECT_EQ(batch.FilterHashes(hashes), (SymbolHashMap{{"a.java:rest", "1"}}));
  EXPECT_EQ(base.FilterHashes(hashes), (SymbolHashMap{{"b.txt:file", "2"}}));
  EXPECT_EQ(hashes.size(), 2u);
}

// Only files ending in ".qvd-ignore" are read, in name order. So "*.java" from a comes before
// "!keep.java" from b, and the negation wins. The comment line and the "\r\n" ending leave exactly
// two patterns. An empty directory loads successfully with no rules.
TEST(IgnoreFiles, LoadedInNameOrderFromTheKorvaneDirectory) {
  testing::TempDir dir;
  dir.Write(".korvane/b.qvd-ignore", "!keep.java\r\n");
  dir.Write(".korvane/a.qvd-ignore", "# generated\n*.java\n");
  dir.Write(".korvane/c.txt", "everything\n");
  IgnoreParser p;
  ASSERT_TRUE(p.LoadIgnoreFiles(dir.str()));
  ASSERT_EQ(p.patterns().size(), 2u);
  EXPECT_TRUE(p.ShouldIgnore("x/A.java:rest"));
  EXPECT_FALSE(p.ShouldIgnore("keep.java:rest"));
  EXPECT_FALSE(p.ShouldIgnore("everything:file"));

  testing::TempDir empty;
  IgnoreParser q;
  EXPECT_TRUE(q.LoadIgnoreFiles(empty.str()));
  EXPECT_TRUE(q.patterns().empty());
}

// The bracket pair in the root path is taken literally rather than as a glob class, so the file
// beneath it is found.
TEST(IgnoreFiles, RootWithGlobCharactersIsPlainText) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "re[po]");
  dir.Write("re[po]/.korvane/x.qvd-ignore", "*.log\n");
  IgnoreParser p;
  ASSERT_TRUE(p.LoadIgnoreFiles(dir.str() + "/re[po]"));
  EXPECT_TRUE(p.ShouldIgnore("a.log:file"));
}

TEST(IgnoreFiles, LongLinesFailTheWholeFile) {
  testing::TempDir dir;
  const std::string fits(65535, 'a');
  dir.Write(".korvane/a.qvd-ignore", "first\n" + fits + "\n");
  dir.Write(".korvane/b.qvd-ignore", "second\n" + fits + "\r\nthird\n");
  IgnoreParser p;
  auto r = p.LoadIgnoreFiles(dir.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read " + dir.str() + "/.korvane/b.qvd-ignore: line 2 is longer than 65535 bytes");
  // The first file's rules stay; none of the failing file's do.
  ASSERT_EQ(p.patterns().size(), 2u);
  // The two kept patterns are "first" and the long line from a. "second" from the failed file is
  // absent.
  EXPECT_EQ(p.patterns()[0].Pattern, "first");

  IgnoreParser q;
  // The limit also applies to a last line with no newline, and the failure drops the valid "x"
  // line before it.
  dir.Write("last.txt", "x\n" + std::string(65536, 'b'));
  EXPECT_FALSE(q.LoadIgnoreFile(dir.str() + "/last.txt"));
  EXPECT_TRUE(q.patterns().empty());
  // A missing file fails at open, and its message names the path.
  auto missing = q.LoadIgnoreFile(dir.str() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.str() + "/none: no such file or directory");
}

}  // namespace
}  // namespace zorv::ymr::hashing
