/*
 * Tests how coverage reports are found. Classify maps a path to a language and format by how the
 * path ends. Lookup either checks the paths given as arguments or, given none, lists a fixed set
 * of common directories, then the same directories inside each top-level subdirectory, then walks
 * the tree, printing its progress as it goes. Each test works in a TempDir entered through
 * ScopedCwd, so relative paths resolve inside it, and CapturedOutput holds what is printed.
 * FindModuleRootDir and SubDirPrefix find the nearest directory holding a module marker and
 * express it relative to the top level.
 */
#include "pkg/cov/file/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/scoped_cwd.h"
#include "support/testing.h"

namespace zorv::cov::file {
namespace {

using Files = std::vector<CoverageFile>;
using testing::CapturedOutput;
using testing::ScopedCwd;
using testing::TempDir;

// Matching is a case-sensitive suffix test on the whole path string, so "xcoverage.xml" still
// matches and anything after the name, such as ".bak" or "/", prevents a match. When suffixes
// overlap, the longest wins: "scoverage.xml" goes to its Scala row rather than the plainer
// "coverage.xml" row.
TEST(Classify, TheLongestReportNameAtTheEndWins) {
  struct Case {
    std::string path;
    std::string language, format;  // "" when it is no report
  } cases[] = {
      {"coverage.out", "Golang", "go"},
      {"any/thing.out", "Golang", "go"},
      {"profile.cov", "Golang", "go"},
      {"lcov.info", "JavaScript/TypeScript", "lcov"},
      {"coverage.info", "C/C++", "lcov"},
      {"build/jacocoTestReport.xml", "Java/Kotlin", "jacoco"},
      {"clover.xml", "PHP/Java/JavaScript", "clover"},
      {"cobertura.xml", "Java/Python/C++", "cobertura"},
      {"scoverage.xml", "Scala", "cobertura"},
      // Plain text suffixes: any letter before "coverage.xml" still takes its row.
      {"xcoverage.xml", "Python/C#/C++/JavaScript", "cobertura"},
      {"mylcov.info", "JavaScript/TypeScript", "lcov"},
      {"coveralls.json", "JavaScript/TypeScript/Ruby/Python", "coveralls"},
      {"coverage.xml.bak", "", ""},
      {"lcov.info/", "", ""},
      {"Coverage.XML", "", ""},
      {"coverage.json", "", ""},
  };
  for (const auto& c : cases) {
    auto got = Classify(c.path);
    if (c.format.empty()) {
      EXPECT_FALSE(got) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, (CoverageFile{c.path, c.language, c.format})) << c.path;
  }
}

class LookupTest : public ::testing::Test {
 protected:
  // The content is a single byte; no test here depends on what a file holds.
  void Touch(const std::string& rel) { dir_.Write(rel, "x"); }
  std::vector<std::string> Paths(const Files& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Path);
    return out;
  }

  TempDir dir_;
};

// Arguments are kept exactly as typed, so "./lcov.info" keeps its prefix, and stay in argument
// order. An existing path whose name classifies as no report is dropped silently, while a
// directory named like a report is accepted.
TEST_F(LookupTest, ExplicitPathsAreKeptVerbatimInArgumentOrder) {
  Touch("lcov.info");
  Touch("reports/go.out");
  std::filesystem::create_directories(dir_.path() / "dir/jacoco.xml");
  Touch("notes.txt");
  ScopedCwd cwd(dir_.path());
  CapturedOutput out;
  auto got = Lookup({"reports/go.out", "./lcov.info", "notes.txt", "dir/jacoco.xml"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Files{{"reports/go.out", "Golang", "go"},
                         {"./lcov.info", "JavaScript/TypeScript", "lcov"},
                         {"dir/jacoco.xml", "Java/Kotlin", "jacoco"}}));
  EXPECT_EQ(out.out(),
            "Found coverage files: [{reports/go.out Golang go} {./lcov.info "
            "JavaScript/TypeScript lcov} {dir/jacoco.xml Java/Kotlin jacoco}]\n");
}

// Every missing path is listed together, in order, even when other arguments exist. When all paths
// exist but none classifies, a different error lists every argument.
TEST_F(LookupTest, ExplicitPathErrorsNameWhatWasWrong) {
  Touch("lcov.info");
  Touch("notes.txt");
  ScopedCwd cwd(dir_.path());
  CapturedOutput out;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"gone.out", "lcov.info", "also/gone.xml"},
       "coverage files not found: [gone.out also/gone.xml]"},
      {{"notes.txt", "."}, "no valid coverage files found in: [notes.txt .]"},
  };
  for (const auto& c : cases) {
    auto got = Lookup(c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// The common directories are listed, not walked, so coverage/deeper is never seen, and a hit here
// ends the search before any module or walk stage. Results follow the order of the printed
// directory list.
TEST_F(LookupTest, CommonDirectoriesAreSearchedWithoutRecursion) {
  Touch("lcov.info");
  Touch("coverage/coverage.xml");
  Touch("coverage/deeper/clover.xml");
  Touch("target/site/jacoco/jacoco.xml");
  Touch("tests/readme.md");
  Touch("mod/coverage/lcov.info");  // the sub-directory scan is not needed
  ScopedCwd cwd(dir_.path());
  CapturedOutput out;
  auto got = Lookup({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"lcov.info", "coverage/coverage.xml",
                                                   "target/site/jacoco/jacoco.xml"}));
  EXPECT_EQ(out.out(),
            "Searching coverage files in common directories: [. coverage test tests jacoco "
            "build/reports/jacoco/test target/site/jacoco]\n"
            "Found 3 coverage file(s) in common directories\n");
  EXPECT_EQ(out.err(), "");
}

// With the common directories empty, each top-level subdirectory is checked for those same
// directory names, which finds two reports under api and one under node_modules. web/src is too
// deep for this stage, and the summary line still says "common directories".
TEST_F(LookupTest, TopLevelModulesAreScannedWhenTheCommonDirectoriesHoldNothing) {
  Touch("api/coverage/lcov.info");
  Touch("api/build/reports/jacoco/test/jacocoTestReport.xml");
  Touch("node_modules/coverage/coverage.info");  // this scan has no skip list
  Touch(".hidden/coverage/lcov.info");
  Touch("web/src/coverage/lcov.info");  // two levels down: only the walk would find it
  ScopedCwd cwd(dir_.path());
  CapturedOutput out;
  auto got = Lookup({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paths(*got),
            (std::vector<std::string>{"api/coverage/lcov.info",
                                      "api/build/reports/jacoco/test/jacocoTestReport.xml",
                                      "node_modules/coverage/coverage.info"}));
  EXPECT_NE(out.out().find("Scanning top-level subdirectories for multi-module coverage "
                           "reports\nFound 3 coverage file(s) in common directories\n"),
            std::string::npos)
      << out.out();
}

// This stage runs only when the earlier ones find nothing. The walk skips dot directories and any
// directory named node_modules, build or vendor, at any depth. It does not descend into the
// symlinked z-link, which would otherwise list a/b/c/cover.out a second time. The warning goes to
// stderr.
TEST_F(LookupTest, TheWalkSkipsHiddenAndBuildDirectories) {
  Touch("web/src/coverage/lcov.info");
  Touch("a/b/c/cover.out");
  Touch("a/link-target.txt");
  std::filesystem::create_directory_symlink(dir_.path() / "a", dir_.path() / "z-link");
  for (const char* skipped : {"node_modules/x/lcov.info", "build/x/jacoco.xml",
                              ".cache/x/lcov.info", ".other/x/lcov.info", "web/vendor/x/a.out"}) {
    Touch(skipped);
  }
  ScopedCwd cwd(dir_.path());
  CapturedOutput out;
  auto got = Lookup({});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paths(*got),
            (std::vector<std::string>{"a/b/c/cover.out", "web/src/coverage/lcov.info"}));
  EXPECT_EQ(out.err(),
            "No files found in common directories, performing recursive search (this may take a "
            "while on large codebases)\n");
}

// In the first block the only report sits where no stage looks, so the search ends with the
// generic error.
TEST_F(LookupTest, SearchFailures) {
  {
    Touch("node_modules/lcov.info");
    ScopedCwd cwd(dir_.path());
    CapturedOutput out;
    auto got = Lookup({});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "no coverage files found");
  }
  // A plain file named like a common directory cannot be listed.
  Touch("coverage");
  ScopedCwd cwd(dir_.path());
  CapturedOutput out;
  auto got = Lookup({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reading dir coverage: readdirent coverage: not a directory");
}

// FindModuleRootDir climbs from the given directory to the nearest ancestor holding a marker file.
// From services it reaches the top because of package.json.
TEST(ModuleRoot, FindsTheNearestMarkerAndThePrefixBelowTheTopLevel) {
  TempDir dir;
  dir.Write("services/api/go.mod", "module api\n");
  dir.Write("services/api/internal/x.go", "");
  dir.Write("package.json", "{}");
  std::filesystem::create_directories(dir.path() / "services/api/internal/deep");
  const std::string top = dir.str();

  EXPECT_EQ(FindModuleRootDir(top + "/services/api/internal/deep"), top + "/services/api");
  EXPECT_EQ(FindModuleRootDir(top + "/services"), top);

  ScopedCwd cwd(dir.path());
  // The hint, relative or absolute, is resolved against the working directory. Its module root is
  // then made relative to the top level and ends with a slash.
  EXPECT_EQ(SubDirPrefix(top, {"services/api/internal"}), "services/api/");
  EXPECT_EQ(SubDirPrefix(top, {top + "/services/api/internal/deep"}), "services/api/");
  // No hint: the working directory decides, and it is the module at the top level.
  EXPECT_EQ(SubDirPrefix(top, {}), "");
  // The top level named through a symbolic link still compares with the real module path.
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "services/top-link");
  // The top level is given through a link, yet the prefix still comes out right, which shows that
  // both paths are compared after links are resolved.
  EXPECT_EQ(SubDirPrefix(top + "/services/top-link", {"services/api"}), "services/api/");
}

TEST(ModuleRoot, NoMarkerAnywhereGivesNothing) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a/b");
  ScopedCwd cwd(dir.path() / "a");
  // With the working directory at a, the relative "b" resolves to a/b, and nothing between it and
  // the temp directory holds a marker.
  EXPECT_EQ(FindModuleRootDir("b"), "");
  // /tmp and its parents hold no marker on a test machine.
  if (FindModuleRootDir(dir.str()).empty()) {
    // This check runs only when no ancestor of the temp directory holds a marker, because the
    // climb would otherwise stop outside the test tree.
    EXPECT_EQ(SubDirPrefix(dir.str(), {"b"}), "");
  }
}

}  // namespace
}  // namespace zorv::cov::file
