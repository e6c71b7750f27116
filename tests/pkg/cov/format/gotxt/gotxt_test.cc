/*
 * Checks the Go text profile parser: merging of repeated blocks per mode, line classification,
 * stripping of the module path found through go.mod files or of the common directory prefix,
 * malformed-profile errors and the block length limit. Each test works in its own temporary
 * directory through InDir.
 */
#include "pkg/cov/format/gotxt/gotxt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../collect.h"
#include "support/testing.h"

namespace zorv::cov::format::gotxt {
namespace {

using testing::Collect;
using V = std::vector<std::string>;

// Runs the test from inside `dir`, so the working directory's go.mod search is under control.
class InDir {
 public:
  // old_ is initialised from the current directory before the body changes it, so the destructor
  // can return there.
  explicit InDir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(GoProfileTest, MergesAndClassifiesAsTheGoToolsDo) {
  zorv::testing::TempDir dir;
  // The module line is padded and follows a comment and a blank line; the expectations show it is
  // still read as example.com/m.
  dir.Write("go.mod", "// comment\n\n  module   example.com/m  \n\ngo 1.22\n");
  InDir in(dir.str());
  const struct {
    std::string name, text;
    V records;
  } cases[] = {
      {"set mode: 0 and 1 on one block merge to a hit",
       "mode: set\nexample.com/m/a.go:3.10,5.2 2 0\nexample.com/m/a.go:3.10,5.2 2 1\n",
       {"a.go:3:2", "a.go:4:2", "a.go:5:2"}},
      {"count mode: identical blocks add up, overlapping ones make partial lines",
       "mode: count\nexample.com/m/a.go:1.1,2.5 1 2\nexample.com/m/a.go:2.6,3.3 1 0\n"
       "example.com/m/a.go:1.1,2.5 1 3\n",
       {"a.go:1:2", "a.go:2:1", "a.go:3:0"}},
      {"atomic mode, files in name order, prefix only on whole module paths",
       "mode: atomic\nexample.com/mx/z.go:1.1,1.9 1 1\nexample.com/m/sub/b.go:4.1,4.9 1 0\n"
       "example.com/m/a.go:9.1,9.2 1 7\n",
       {"a.go:9:2", "sub/b.go:4:0", "example.com/mx/z.go:1:2"}},
      {"lines no block covers are not yielded",
       "mode: set\nexample.com/m/a.go:1.1,1.5 1 1\nexample.com/m/a.go:4.1,4.5 1 0\n",
       {"a.go:1:2", "a.go:4:0"}},
      {"CRLF lines read as the Go scanner reads them",
       "mode: set\r\nexample.com/m/a.go:1.1,1.5 1 1\r\n",
       {"a.go:1:2"}},
      {"an empty profile", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextFormat parser({});
    auto got = Collect(parser, c.text);
    EXPECT_EQ(got.parse_error, "");
    EXPECT_EQ(got.records, c.records);
    EXPECT_EQ(got.err, "");
  }
}

TEST(GoProfileTest, MalformedProfilesFailParse) {
  zorv::testing::TempDir dir;
  InDir in(dir.str());
  const std::string p = "failed to parse go coverage file: ";
  const struct {
    std::string text, error;
  } cases[] = {
      {"set\n", p + "bad mode line: set"},
      {"mode: \n", p + "bad mode line: mode: "},
      {"mode: set\n\n",
       p + "line \"\" doesn't match expected format: couldn't find a   before Count"},
      {"mode: set\na.go:1.1,2.1 1 x\n",
       p + "line \"a.go:1.1,2.1 1 x\" doesn't match expected format: couldn't parse \"Count\": "
           "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"mode: set\na.go:1.1,2.1 -1 1\n",
       p + "line \"a.go:1.1,2.1 -1 1\" doesn't match expected format: negative values are not "
           "allowed for NumStmt, found -1"},
      {"mode: set\n:1.1,2.1 1 1\n",
       p + "line \":1.1,2.1 1 1\" doesn't match expected format: a FileName cannot be blank"},
      {"mode: set\na.go1.1,2.1 1 1\n",
       p + "line \"a.go1.1,2.1 1 1\" doesn't match expected format: couldn't find a : before "
           "StartLine"},
      {"mode: set\na.go:1.1,2.1 1 1\na.go:1.1,2.1 2 1\n",
       p + "inconsistent NumStmt: changed from 1 to 2"},
  };
  // An empty profile parses cleanly, yet a blank line after the mode line is an error, and a block
  // repeated with a different statement count fails though both lines are well formed.
  for (const auto& c : cases) {
    TextFormat parser({});
    EXPECT_EQ(Collect(parser, c.text).parse_error, c.error) << c.text;
  }
}

TEST(GoProfileTest, ModuleFromTheHintDirsElseTheCommonPrefix) {
  zorv::testing::TempDir dir;
  dir.Write("svc/go.mod", "module github.com/acme/svc\n");
  dir.Write("svc/internal/x/.keep", "");
  dir.Write("work/.keep", "");
  // The work directory has no go.mod, so the relative hint ../svc/internal/x is what leads to the
  // module file in svc.
  InDir in((dir.path() / "work").string());
  const std::string profile =
      "mode: set\ngithub.com/acme/svc/internal/x/a.go:1.1,1.2 1 1\n"
      "github.com/acme/svc/cmd/b.go:2.1,2.2 1 0\n";
  {
    // A hint below the module directory finds its go.mod upward; relative hints count from
    // the working directory.
    TextFormat parser({"../svc/internal/x"});
    EXPECT_EQ(Collect(parser, profile).records, (V{"cmd/b.go:2:0", "internal/x/a.go:1:2"}));
  }
  {
    // Without a module file the common directory prefix is stripped.
    TextFormat parser({});
    // Without the hint both paths share github.com/acme/svc/, which is stripped and gives the same
    // records.
    EXPECT_EQ(Collect(parser, profile).records, (V{"cmd/b.go:2:0", "internal/x/a.go:1:2"}));
  }
  {
    TextFormat parser({});
    EXPECT_EQ(Collect(parser, "mode: set\npkg/a.go:1.1,1.2 1 1\npkg/b.go:3.1,3.2 1 1\n").records,
              (V{"a.go:1:2", "b.go:3:2"}));
  }
  {
    TextFormat parser({});
    // A single file loses its whole directory, so pkg/only.go becomes only.go.
    EXPECT_EQ(Collect(parser, "mode: set\npkg/only.go:1.1,1.2 1 1\n").records, (V{"only.go:1:2"}));
  }
}

TEST(GoProfileTest, CommonPrefixIsADirectory) {
  const struct {
    V names;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"a.go"}, ""},
      {{"x/y/a.go"}, "x/y/"},
      {{"x/y/a.go", "x/yz/b.go"}, "x/"},
      {{"x/a.go", "y/b.go"}, ""},
      {{"", "x/a.go", "", "x/b/c.go"}, "x/"},
  };
  // The character prefix is cut back to its last slash: x/y/a.go and x/yz/b.go share x/y, which
  // becomes x/; empty names are passed over, and a lone name without a slash gives an empty
  // prefix.
  for (const auto& c : cases) EXPECT_EQ(internal::longestCommonPrefix(c.names), c.want);
}

TEST(GoProfileTest, ABlockReachesAtMostTenMillionLines) {
  zorv::testing::TempDir dir;
  InDir in(dir.str());
  {
    // The longest block allowed; the sweep yields its lines as they are taken.
    TextFormat parser({});
    auto got = Collect(parser, "mode: set\nx/a.go:5.1,10000004.1 1 1\n", 3);
    EXPECT_EQ(got.parse_error, "");
    EXPECT_EQ(got.records, (V{"a.go:5:2", "a.go:6:2", "a.go:7:2"}));
  }
  const std::string p = "failed to parse go coverage file: line ";
  const struct {
    std::string line, error;
  } cases[] = {
      {"x/a.go:5.1,10000005.1 1 1",
       "\"x/a.go:5.1,10000005.1 1 1\" doesn't match expected format: a block cannot span more "
       "than 10000000 lines, found 5 to 10000005"},
      {"x/a.go:1.1,9223372036854775807.2 1 1",
       "\"x/a.go:1.1,9223372036854775807.2 1 1\" doesn't match expected format: a block cannot "
       "span more than 10000000 lines, found 1 to 9223372036854775807"},
      {"x/a.go:0.1,9223372036854775807.2 1 0",
       "\"x/a.go:0.1,9223372036854775807.2 1 0\" doesn't match expected format: a block cannot "
       "span more than 10000000 lines, found 0 to 9223372036854775807"},
  };
  for (const auto& c : cases) {
    TextFormat parser({});
    EXPECT_EQ(Collect(parser, "mode: set\nx/a.go:1.1,2.1 1 1\n" + c.line + "\n").parse_error,
              p + c.error);
  }
}

}  // namespace
}  // namespace zorv::cov::format::gotxt
