/*
 * Exercises file fingerprinting: GetGitFileChecksums maps each committed git tree entry to the
 * first 64 bits of its object id, gives entries matched by .qvdconfig.yaml ignore patterns the
 * value 1, and adds a sentinel entry hashing the '#'-joined list of non-code paths. GetQvdConfig
 * reads that config. GetNonCodeSentinelPaths and FindNonCodeFiles pick non-code files by built-in
 * names or by include and exclude patterns through MatchesPathPattern. WriteChecksumsToCSV stores
 * a map once per workspace and step. The Fingerprint fixture unsets the step variables, so
 * checksum file names take their defaults unless a test sets them.
 */
#include "pkg/agents/checksums.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xxhash.h>

#include <filesystem>

#include "base/proc.h"
#include "base/strings.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::agents {
namespace {

using zorv::testing::Git;

// "-b main" fixes the branch name regardless of git's configured default.
void InitRepo(const std::string& dir) { Git(dir, {"init", "-q", "-b", "main"}); }
// --allow-empty lets the commit succeed when nothing is staged, which
// EmptyTreeGivesTheSentinelAlone relies on for an empty tree.
void Commit(const std::string& dir) {
  Git(dir, {"add", "-A"});
  Git(dir, {"commit", "-q", "--allow-empty", "-m", "c"});
}

// Reads the object id git stores for the path at HEAD and parses its first 16 hex digits, the
// value GetGitFileChecksums is expected to give that entry.
uint64_t ObjectChecksum(const std::string& dir, const std::string& path) {
  const std::string id = std::string(base::TrimSpace(Git(dir, {"rev-parse", "HEAD:" + path})));
  return std::stoull(id.substr(0, 16), nullptr, 16);
}

class Fingerprint : public ::testing::Test {
 protected:
  // std::nullopt unsets the variable; with both absent the CSV name ends in "_unknown_0".
  void SetUp() override {
    env_.Set("KORVANE_STEP_ID", std::nullopt);
    env_.Set("KORVANE_STEP_INDEX", std::nullopt);
  }
  std::string Ws() const { return dir_.str() + "/ws"; }
  std::string DataDir() const { return dir_.str() + "/qvd_data"; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

// The tree holds ten entries, including a symlink and a gitlink, which with the sentinel makes the
// 11 keys checked below.
TEST_F(Fingerprint, MapsEveryListedEntryWithGitsOwnKeys) {
  dir_.Write("ws/src/Main.java", "class Main {}\n");
  dir_.Write("ws/docs/a  b.txt", "two blanks\n");
  dir_.Write("ws/\xc3\xa9.txt", "accent\n");
  dir_.Write("ws/pom.xml", "<project/>\n");
  dir_.Write("ws/sub/pom.xml", "<project/>\n");
  dir_.Write("ws/README.md", "readme\n");
  dir_.Write("ws/docs/x.md", "doc\n");
  dir_.Write("ws/.qvdconfig.yaml", "config:\n  ignore:\n    - \"**/pom.xml\"\n    - \"*.md\"\n");
  InitRepo(Ws());
  std::filesystem::create_symlink("src/Main.java", Ws() + "/link");
  Git(Ws(), {"add", "-A"});
  // Adds a gitlink entry directly to the index; its checksum is the first 16 hex digits of the
  // commit id, 0x1234567890abcdef.
  Git(Ws(), {"update-index", "--add", "--cacheinfo",
             "160000,1234567890abcdef1234567890abcdef12345678,vendor/lib"});
  Git(Ws(), {"commit", "-q", "-m", "c"});

  auto r = GetGitFileChecksums(base::Context::Background(), Ws());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const ChecksumMap& m = r->first;

  // A non-ASCII file name is keyed in the quoted octal form git prints, quotes included.
  const std::string quoted = "\"\\303\\251.txt\"";
  for (const std::string path : {"src/Main.java", ".qvdconfig.yaml", "link", "docs/x.md"}) {
    ASSERT_TRUE(m.count(path)) << path;
    EXPECT_EQ(m.at(path), ObjectChecksum(Ws(), path)) << path;
  }
  EXPECT_EQ(m.at("docs/a b.txt"), ObjectChecksum(Ws(), "docs/a  b.txt"));
  EXPECT_EQ(m.at(quoted), ObjectChecksum(Ws(), "\xc3\xa9.txt"));
  EXPECT_EQ(m.at("vendor/lib"), 0x1234567890abcdefULL);
  // Ignore patterns are matched against the whole path.
  EXPECT_EQ(m.at("pom.xml"), 1u);
  EXPECT_EQ(m.at("sub/pom.xml"), 1u);
  EXPECT_EQ(m.at("README.md"), 1u);
  EXPECT_EQ(m.size(), 11u);

  // Ignored files still stand in the sentinel's text.
  const std::string text = "pom.xml#sub/pom.xml";
  // The sentinel hashes the non-code paths joined by '#'. README.md is ignored but is not
  // non-code, and .qvdconfig.yaml is left out, so only the two pom.xml paths remain.
  EXPECT_EQ(m.at(std::string(KORVANE_QVD_NON_CODE_CHAIN_PATH)), XXH64(text.data(), text.size(), 0));
  // The parsed config comes back as the pair's second member.
  EXPECT_EQ(r->second.Config.Ignore.size(), 2u);
}

// With no entries the map holds only the sentinel, at a fixed value.
TEST_F(Fingerprint, EmptyTreeGivesTheSentinelAlone) {
  std::filesystem::create_directories(Ws());
  InitRepo(Ws());
  Commit(Ws());
  auto r = GetGitFileChecksums(base::Context::Background(), Ws());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->first, (ChecksumMap{{"KORVANE_QVD_NON_CODE_CHAIN_PATH", 17241709254077376921ULL}}));
}

// Editing pom.xml keeps the sentinel while adding go.mod changes it: the sentinel tracks which
// non-code paths exist, not their content.
TEST_F(Fingerprint, SentinelFollowsNonCodeFilesNotTheirContent) {
  dir_.Write("ws/pom.xml", "a\n");
  dir_.Write("ws/App.java", "a\n");
  InitRepo(Ws());
  Commit(Ws());
  auto sentinel = [&] {
    return GetGitFileChecksums(base::Context::Background(), Ws())
        ->first.at(std::string(KORVANE_QVD_NON_CODE_CHAIN_PATH));
  };
  const uint64_t first = sentinel();
  dir_.Write("ws/pom.xml", "b\n");
  Commit(Ws());
  EXPECT_EQ(sentinel(), first);
  dir_.Write("ws/go.mod", "module x\n");
  Commit(Ws());
  EXPECT_NE(sentinel(), first);
}

// Without a repository the ls-tree step fails with git's exit status 128. An ignore value given as
// a string instead of a list fails to unmarshal, and the message is prefixed with the config step.
TEST_F(Fingerprint, FailuresNameTheirStep) {
  std::filesystem::create_directories(Ws());
  auto no_repo = GetGitFileChecksums(base::Context::Background(), Ws());
  ASSERT_FALSE(no_repo.has_value());
  EXPECT_EQ(no_repo.error().message(), "failed to execute git ls-tree command: exit status 128");

  dir_.Write("ws/.qvdconfig.yaml", "config:\n  ignore: \"x\"\n");
  auto bad_type = GetGitFileChecksums(base::Context::Background(), Ws());
  ASSERT_FALSE(bad_type.has_value());
  EXPECT_TRUE(bad_type.error().message().starts_with(
      "failed to get qvd config: could not unmarshal qvdconfig file: "))
      << bad_type.error().message();

  // A directory in place of the config file is a read error, not an absent file.
  std::filesystem::remove(Ws() + "/.qvdconfig.yaml");
  std::filesystem::create_directory(Ws() + "/.qvdconfig.yaml");
  auto dir_config = GetQvdConfig(Ws());
  ASSERT_FALSE(dir_config.has_value());
  EXPECT_TRUE(dir_config.error().message().starts_with("could not read qvdconfig file: "));
}

// A missing file gives an empty config. Unknown keys are ignored, and the YAML keys map onto
// differently named fields, e.g. enableBazelOptimization onto BazelOptimization.
TEST(QvdConfig, ReadsEveryKeyAndToleratesAbsence) {
  testing::TempDir dir;
  EXPECT_TRUE(GetQvdConfig(dir.str())->Config.Ignore.empty());
  dir.Write(".qvdconfig.yaml",
            "other: 1\nconfig:\n  enableBazelOptimization: true\n  bazelFileCountThreshold: 7\n"
            "  nonCode:\n    include: [\"*.gradle\"]\n    exclude: [a, b]\n");
  auto c = GetQvdConfig(dir.str());
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE(c->Config.BazelOptimization);
  EXPECT_EQ(c->Config.BazelFileCountThreshold, 7);
  EXPECT_EQ(c->Config.NonCode.Include, std::vector<std::string>{"*.gradle"});
  EXPECT_EQ(c->Config.NonCode.Exclude, (std::vector<std::string>{"a", "b"}));
}

// The defaults pick pom.xml, requirements-dev.txt, a/b.yaml and app.properties, but not the config
// file, the code files, the sentinel key or sub/x.gradle; results come back sorted.
TEST(NonCode, SuffixesDefaultsAndConfiguredLists) {
  const ChecksumMap m = {{"pom.xml", 2},
                         {"sub/x.gradle", 3},
                         {".qvdconfig.yaml", 4},
                         {"app/Main.JAVA", 5},
                         {"a/b.yaml", 6},
                         {"src/main/resources/app.properties", 7},
                         {"tool.py", 8},
                         {"KORVANE_QVD_NON_CODE_CHAIN_PATH", 9},
                         {"requirements-dev.txt", 10}};
  using V = std::vector<std::string>;
  EXPECT_EQ(
      GetNonCodeSentinelPaths(m, {}, false, 0, {}, {}),
      (V{"a/b.yaml", "pom.xml", "requirements-dev.txt", "src/main/resources/app.properties"}));
  // A non-empty include list replaces the defaults, and blank patterns in it are ignored.
  EXPECT_EQ(GetNonCodeSentinelPaths(m, {}, false, 0, {"*.gradle"}, {}), V{"sub/x.gradle"});
  EXPECT_EQ(GetNonCodeSentinelPaths(m, {}, false, 0, {"**/*.JAVA", "   "}, {}), V{"app/Main.JAVA"});
  // Exclude patterns remove paths from the default selection.
  EXPECT_EQ(GetNonCodeSentinelPaths(m, {}, false, 0, {}, {"**/*.yaml", "pom.xml"}),
            (V{"requirements-dev.txt", "src/main/resources/app.properties"}));
  EXPECT_EQ(GetNonCodeSentinelPaths({}, {}, false, 0, {}, {}), V{});
  // FindNonCodeFiles returns the same kind of selection joined with '#'.
  EXPECT_EQ(FindNonCodeFiles(m, {}, false, 0, {"pom.xml", "**/requirements*.txt"}, {}),
            "pom.xml#requirements-dev.txt");
}

// The defaults are checked by base name; they must select what their globs select.
TEST(NonCode, DefaultsSelectWhatTheirGlobsSelect) {
  // Glob forms of every built-in name; equality with the defaults below shows that the base-name
  // check and these globs agree.
  const std::vector<std::string> globs = {"**/BUILD",
                                          "**/BUILD.bazel",
                                          "**/WORKSPACE",
                                          "**/WORKSPACE.bazel",
                                          "**/MODULE.bazel",
                                          "**/*.bzl",
                                          "**/pom.xml",
                                          "**/build.gradle",
                                          "**/build.gradle.kts",
                                          "**/settings.gradle",
                                          "**/settings.gradle.kts",
                                          "**/gradle.properties",
                                          "**/requirements.txt",
                                          "**/requirements-*.txt",
                                          "**/pyproject.toml",
                                          "**/poetry.lock",
                                          "**/package.json",
                                          "**/package-lock.json",
                                          "**/yarn.lock",
                                          "**/pnpm-lock.yaml",
                                          "**/go.mod",
                                          "**/go.sum",
                                          "**/Cargo.toml",
                                          "**/Cargo.lock",
                                          "**/Gemfile",
                                          "**/Gemfile.lock",
                                          "**/pytest.ini",
                                          "**/tox.ini",
                                          "**/testng.xml",
                                          "**/*.properties",
                                          "**/*.yaml",
                                          "**/*.yml",
                                          "**/*.toml",
                                          "**/*.ini",
                                          "**/*.conf"};
  ChecksumMap m;
  uint64_t n = 0;
  // The directories cover the root, nesting, a blank, a quote and a dot prefix. The names include
  // near-misses such as xBUILD, BUILD.x, bzl, pom.xml.bak, requirements-.txt and x.YAML.
  for (const char* dir : {"", "a/", "a/b c/", "\"q/", ".hidden/"}) {
    for (const char* name : {"BUILD",
                             "BUILD.bazel",
                             "xBUILD",
                             "BUILD.x",
                             "WORKSPACE",
                             "MODULE.bazel",
                             "defs.bzl",
                             ".bzl",
                             "bzl",
                             "pom.xml",
                             "pom.xml.bak",
                             "build.gradle.kts",
                             "gradle.properties",
                             "requirements.txt",
                             "requirements-.txt",
                             "requirements-dev.txt",
                             "requirements-dev.txt~",
                             "requirements.txt.in",
                             "package.json",
                             "yarn.lock",
                             "go.sum",
                             "Cargo.lock",
                             "Gemfile",
                             "Gemfile.lock",
                             "tox.ini",
                             ".ini",
                             "a.conf",
                             "x.yml",
                             "x.YAML",
                             "x.toml",
                             "testng.xml",
                             "notes.txt",
                             "Main.java",
                             "app.ts",
                             "x.conf\"",
                             "p\\.yaml"}) {
      m[std::string(dir) + name] = ++n;
    }
  }
  EXPECT_EQ(GetNonCodeSentinelPaths(m, {}, false, 0, {}, {}),
            GetNonCodeSentinelPaths(m, {}, false, 0, globs, {}));
  // Guards against the two lists being equal only because both are empty.
  EXPECT_FALSE(GetNonCodeSentinelPaths(m, {}, false, 0, {}, {}).empty());
}

TEST(NonCode, MatchesPathPatternModes) {
  struct Case {
    std::string path, pattern;
    bool want;
  };
  const Case cases[] = {
      {"src/main/resources/app.properties", "*.properties", true},
      {"sub/pom.xml", "**/pom.xml", true},
      {"pom.xml", "**/pom.xml", true},
      {"sub/pom.xml", "sub/*.xml", true},
      {"a/sub/pom.xml", "sub/*.xml", false},
      {"pom.xml", "  pom.xml  ", true},
      {"pom.xml", "   ", false},
      {"pom.xml", "[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesPathPattern(c.path, c.pattern), c.want) << c.pattern;
}

// The name is checksums_, then XXH64 of the workspace path (11 bytes for "/work/space"), the step
// id or "unknown", and the step index or 0. Lines are "path,sum" in the map's order, with commas
// in paths left as they are.
TEST_F(Fingerprint, ChecksumFileIsWrittenOnceAndReused) {
  const ChecksumMap m = {{"a,b.txt", 5},
                         {"KORVANE_QVD_NON_CODE_CHAIN_PATH", 18446744073709551615ULL}};
  auto path = WriteChecksumsToCSV("/work/space", m, DataDir());
  ASSERT_TRUE(path.has_value()) << path.error().message();
  const std::string want_name =
      "checksums_" + std::to_string(XXH64("/work/space", 11, 0)) + "_unknown_0.csv";
  EXPECT_EQ(*path, dir_.str() + "/qvd_data/" + want_name);
  EXPECT_EQ(testing::ReadFile(*path),
            "KORVANE_QVD_NON_CODE_CHAIN_PATH,18446744073709551615\na,b.txt,5\n");

  // A second call for the same name returns the existing path without rewriting it, so the other
  // map is not stored.
  auto again = WriteChecksumsToCSV("/work/space", {{"other", 1}}, DataDir());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(testing::ReadFile(*path),
            "KORVANE_QVD_NON_CODE_CHAIN_PATH,18446744073709551615\na,b.txt,5\n");

  env_.Set("KORVANE_STEP_ID", "run_tests");
  env_.Set("KORVANE_STEP_INDEX", "2");
  EXPECT_TRUE(WriteChecksumsToCSV("/work/space", m, DataDir())->ends_with("_run_tests_2.csv"));
  env_.Set("KORVANE_STEP_INDEX", "-1");  // not a copy number
  // A negative index falls back to 0.
  EXPECT_TRUE(WriteChecksumsToCSV("/work/space", m, DataDir())->ends_with("_run_tests_0.csv"));
}

// A large map is written a buffer at a time: every line must still be there once, in order.
TEST_F(Fingerprint, ChecksumFileOfALargeMapHoldsEveryLine) {
  ChecksumMap m;
  std::string want;
  // 30000 lines of about 49 bytes each exceed 1 MiB.
  for (int i = 0; i < 30000; ++i) {
    m[std::string(std::string("src/module/path/") + std::to_string(100000 + i) + ".java")] =
        18446744073709551615ULL - static_cast<uint64_t>(i);
  }
  for (const auto& [file, sum] : m) want += file + "," + std::to_string(sum) + "\n";
  ASSERT_GT(want.size(), size_t{1} << 20);  // several buffers' worth
  // Uses the default data dir argument.
  auto path = WriteChecksumsToCSV("/large", m);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(testing::ReadFile(*path), want);
}

// Step ids holding a slash, or equal to "." or "..", are refused before any file is made.
TEST_F(Fingerprint, ChecksumFileRefusesEscapingNamesAndLinks) {
  for (const char* bad : {"../x", "a/b", "..", "."}) {
    env_.Set("KORVANE_STEP_ID", bad);
    auto r = WriteChecksumsToCSV("/ws", {}, DataDir());
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid KORVANE_STEP_ID")) << r.error().message();
  }
  env_.Set("KORVANE_STEP_ID", "s");
  std::filesystem::create_directories(dir_.str() + "/qvd_data");
  const std::string name = "checksums_" + std::to_string(XXH64("/ws", 3, 0)) + "_s_0.csv";
  dir_.Write("target.txt", "keep\n");
  // A symlink already at the expected name is neither followed nor reused: opening fails and its
  // target keeps its text.
  std::filesystem::create_symlink(dir_.str() + "/target.txt", dir_.str() + "/qvd_data/" + name);
  auto r = WriteChecksumsToCSV("/ws", {{"a", 1}}, DataDir());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("failed to create checksum file: open "));
  EXPECT_EQ(testing::ReadFile(dir_.str() + "/target.txt"), "keep\n");
}

}  // namespace
}  // namespace zorv::agents
