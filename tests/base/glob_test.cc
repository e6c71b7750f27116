/*
 * Table tests cover Match, MatchStar, ExpandBraces and MatchExtended, and directory tests cover
 * Glob, GlobStar, Walk and ReadDir on a small tree that SetUp builds. MatchCase's want of -1 means
 * the pattern must fail with the fixed syntax-error message that IsBadPattern recognises. In
 * Match, * and ? never cross a slash, while MatchStar adds ** elements that span directories. The
 * tree tests pin sorted output and how each function treats link, a symlink to sub: Glob follows
 * it, while Walk and GlobStar do not.
 */
#include "base/glob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/testing.h"

namespace zorv::base::fs {
namespace {

// -1 stands for ErrBadPattern.
struct MatchCase {
  std::string pattern, name;
  int want;
};

TEST(GlobMatch, FollowsThePathPackageRules) {
  const MatchCase cases[] = {
      {"abc", "abc", 1},
      {"*", "abc", 1},
      {"*c", "abc", 1},
      {"a*", "a", 1},
      {"a*", "ab/c", 0},
      {"a*/b", "abc/b", 1},
      {"a*/b", "a/c/b", 0},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", 1},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", 1},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", 0},
      {"a*b?c*x", "abxbbxdbxebxczzx", 1},
      {"a*b?c*x", "abxbbxdbxebxczzy", 0},
      {"ab[c]", "abc", 1},
      {"ab[b-d]", "abc", 1},
      {"ab[e-g]", "abc", 0},
      {"ab[^c]", "abc", 0},
      {"ab[^b-d]", "abc", 0},
      {"ab[^e-g]", "abc", 1},
      {"a\\*b", "a*b", 1},
      {"a\\*b", "ab", 0},
      {"a?b", "a☺b", 1},
      {"a[^a]b", "a☺b", 1},
      {"a???b", "a☺b", 0},
      {"a[^a][^a][^a]b", "a☺b", 0},
      {"[a-ζ]*", "α", 1},
      {"*[a-ζ]", "A", 0},
      {"a?b", "a/b", 0},
      {"a*b", "a/b", 0},
      {"[\\]a]", "]", 1},
      {"[\\-]", "-", 1},
      {"[x\\-]", "z", 0},
      {"[\\-x]", "-", 1},
      {"*.md", "README.md", 1},
      {"*.md", "docs/x.md", 0},
      {"[]a]", "]", -1},
      {"[-]", "-", -1},
      {"[x-]", "x", -1},
      {"[-x]", "x", -1},
      {"\\", "a", -1},
      {"[a-b-c]", "a", -1},
      {"[", "a", -1},
      {"[^", "a", -1},
      {"[^bc", "a", -1},
      {"a[", "a", -1},
      {"a[", "ab", -1},
      {"a[", "x", -1},
      {"a/b[", "x", -1},
      {"*x", "xxx", 1},
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    if (c.want < 0) {
      ASSERT_FALSE(r.has_value()) << c.pattern;
      EXPECT_EQ(r.error().message(), "syntax error in pattern");
      EXPECT_TRUE(IsBadPattern(r.error()));
    } else {
      ASSERT_TRUE(r.has_value()) << c.pattern;
      EXPECT_EQ(*r, c.want == 1) << c.pattern << " " << c.name;
    }
  }
}

TEST(GlobMatchStar, DoubleStarElementsSpanDirectories) {
  const MatchCase cases[] = {
      {"**/*_test.py", "a_test.py", 1},
      {"**/*_test.py", "x/y/a_test.py", 1},
      {"**/*_test.py", "x/y/a_test.pyc", 0},
      {"**/spec/**/*_spec.rb", "spec/a_spec.rb", 1},
      {"**/spec/**/*_spec.rb", "app/spec/models/a_spec.rb", 1},
      {"**/spec/**/*_spec.rb", "app/specs/a_spec.rb", 0},
      {"/ws/**/*Test.java", "/ws/src/FooTest.java", 1},
      {"/ws/**/*Test.java", "/other/src/FooTest.java", 0},
      {"a/**", "a/b/c", 1},
      {"a/**/b", "a/b", 1},
      {"a/**/**/b", "a/x/y/b", 1},
      {"a**b", "axxb", 1},
      {"a**b", "ax/xb", 0},
      {"src/*.go", "src/a/b.go", 0},
      {"[", "x", -1},
      {"**/[", "x", -1},
  };
  for (const auto& c : cases) {
    auto r = MatchStar(c.pattern, c.name);
    if (c.want < 0) {
      EXPECT_FALSE(r.has_value()) << c.pattern;
    } else {
      ASSERT_TRUE(r.has_value()) << c.pattern;
      EXPECT_EQ(*r, c.want == 1) << c.pattern << " " << c.name;
    }
  }
}

// Alternatives expand left to right into the cross product, keeping their order at every level. An
// empty alternative yields the prefix alone, and an escaped or unclosed brace stays literal text.
TEST(GlobBraces, ExpandInOrderWithNestingAndEscapes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ExpandBraces("plain/*.xml"), V{"plain/*.xml"});
  EXPECT_EQ(ExpandBraces("src/{a,b}/*.{h,cc}"),
            (V{"src/a/*.h", "src/a/*.cc", "src/b/*.h", "src/b/*.cc"}));
  EXPECT_EQ(ExpandBraces("x{a,{b,c}d}"), (V{"xa", "xbd", "xcd"}));
  EXPECT_EQ(ExpandBraces("x{a,}"), (V{"xa", "x"}));
  EXPECT_EQ(ExpandBraces("x\\{a,b}"), V{"x\\{a,b}"});
  EXPECT_EQ(ExpandBraces("x{a,b"), V{"x{a,b"});
  EXPECT_TRUE(*MatchExtended("**/*.{xml,trx}", "out/r.trx"));
  EXPECT_FALSE(*MatchExtended("**/*.{xml,trx}", "out/r.txt"));
}

// Since b.txt is written before a.txt, a sorted result cannot come from the order of creation;
// link is a directory symlink to sub.
class GlobFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("b.txt", "");
    dir_.Write("a.txt", "");
    dir_.Write("sub/c.txt", "");
    dir_.Write("sub/deep/d_test.py", "");
    dir_.Write("z/e_test.py", "");
    std::filesystem::create_directory_symlink(dir_.path() / "sub", dir_.path() / "link");
  }
  std::string P(const std::string& rel) const { return dir_.str() + "/" + rel; }
  testing::TempDir dir_;
};

// A * element reads the directory and follows the symlink, so c.txt is found under both link and
// sub. A literal that names nothing, or a missing parent, gives an empty list rather than an
// error, while a bad pattern fails.
TEST_F(GlobFiles, GlobListsEachDirectorySorted) {
  using V = std::vector<std::string>;
  EXPECT_EQ(*Glob(P("*.txt")), (V{P("a.txt"), P("b.txt")}));
  EXPECT_EQ(*Glob(P("*/c.txt")), (V{P("link/c.txt"), P("sub/c.txt")}));
  EXPECT_EQ(*Glob(P("sub")), V{P("sub")});
  EXPECT_EQ(*Glob(P("missing")), V{});
  EXPECT_EQ(*Glob(P("nodir/*.txt")), V{});
  EXPECT_FALSE(Glob(P("[")).has_value());
}

// The walk is pre-order and sorted by name, starting at the root itself (relative path ""). link
// is reported as a symlink and not entered, and skip_dir on z leaves out its file.
TEST_F(GlobFiles, WalkIsSortedAndDoesNotFollowLinks) {
  std::vector<std::string> seen;
  std::vector<EntryType> types;
  ASSERT_TRUE(Walk(dir_.str(), [&](const WalkEntry& e) {
    seen.push_back(e.path.substr(dir_.str().size()));
    types.push_back(e.type);
    return e.name == "z" ? WalkAction::skip_dir : WalkAction::next;
  }));
  const std::vector<std::string> want = {"",     "/a.txt",     "/b.txt",    "/link",
                                         "/sub", "/sub/c.txt", "/sub/deep", "/sub/deep/d_test.py",
                                         "/z"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(types[3], EntryType::symlink);
  EXPECT_EQ(types[4], EntryType::dir);
  EXPECT_EQ(types[5], EntryType::file);

  int count = 0;
  ASSERT_TRUE(Walk(dir_.str(), [&](const WalkEntry&) {
    // Returning stop ends the walk after the third callback and still counts as success.
    return ++count == 3 ? WalkAction::stop : WalkAction::next;
  }));
  EXPECT_EQ(count, 3);
  EXPECT_FALSE(Walk(P("missing"), [](const WalkEntry&) { return WalkAction::next; }));
}

// Names come back sorted, with link typed as a symlink. The two failures differ in the failing
// step: a missing path fails at open, and a regular file at readdirent.
TEST_F(GlobFiles, ReadDirSortsEntriesAndNamesItsFailures) {
  auto entries = ReadDir(dir_.str());
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "link", "sub", "z"}));
  EXPECT_EQ((*entries)[2].type, EntryType::symlink);
  EXPECT_EQ((*entries)[3].type, EntryType::dir);

  auto missing = ReadDir(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::not_exist));
  EXPECT_EQ(missing.error().message(), "open " + P("missing") + ": no such file or directory");
  auto file = ReadDir(P("a.txt"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "readdirent " + P("a.txt") + ": not a directory");
}

TEST_F(GlobFiles, GlobStarWalksFromTheFixedPrefix) {
  using V = std::vector<std::string>;
  EXPECT_EQ(*GlobStar(P("**/*_test.py")), (V{P("sub/deep/d_test.py"), P("z/e_test.py")}));
  EXPECT_EQ(*GlobStar(P("sub/**")),
            (V{P("sub"), P("sub/c.txt"), P("sub/deep"), P("sub/deep/d_test.py")}));
  EXPECT_EQ(*GlobStar(P("a.txt")), V{P("a.txt")});
  EXPECT_EQ(*GlobStar(P("nope/**/x")), V{});
  EXPECT_FALSE(GlobStar(P("**/[")).has_value());

  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto rel = GlobStar("*/*.txt");
  // The directory is restored before the assertion so that a failure cannot leave it changed.
  std::filesystem::current_path(old);
  // Unlike Glob, the walk does not descend through the link.
  EXPECT_EQ(*rel, V{"sub/c.txt"});
}

}  // namespace
}  // namespace zorv::base::fs
