// `zorv ymr` and `zorv ymr print-hashes` as a user meets them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/gzip.h"
#include "base/hash.h"
#include "support/git_repo.h"
#include "support/testing.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using testing::RunZorv;

TEST(Ymr, WithoutASubCommandPrintsItsHelp) {
  auto r = RunZorv({"ymr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "YMR is a CLI tool which helps you run tests both locally and within korvane CI.\n"
      "It provides test skipping, parallelism, code coverage collection, and test result "
      "reporting.\n\nExamples:\n  zorv ymr -p 16 -- pytest\n"))
      << r.out;
  EXPECT_NE(r.out.find("  print-hashes "), std::string::npos) << r.out;
  auto root = RunZorv({"--help"});
  EXPECT_NE(root.out.find(" ymr             Korvane Test Executor - A CLI tool for test execution "
                          "with parallelism and skipping\n"),
            std::string::npos)
      << root.out;
}

TEST(Ymr, PrintHashesPrintsEveryKeyAndSavesThePrivateCache) {
  testing::GitRepo repo;
  testing::TempDir home;
  repo.Write("README.md", "# readme\n");
  repo.Write("src/A.java", "class A { void f() {} }\n");
  repo.CommitAll();
  repo.Write("new.txt", "untracked\n");
  const std::map<std::string, std::string> env = {{"HOME", home.str()}, {"PWD", repo.root()}};

  auto r = RunZorv({"ymr", "print-hashes"}, env, repo.root());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, repo.HashFile("README.md") + "\tREADME.md:file\n" +
                       repo.HashText("untracked\n") + "\tnew.txt:file\n" +
                       base::hash::Sha1Hex("class A { void ()  }\n") + "\tsrc/A.java:rest\n" +
                       base::hash::Sha1Hex("{}") + "\tsrc/A.java@f:method\n");

  const std::string cache = home.str() + "/.ymr/hashcache-" +
                            base::hash::Sha256Hex(repo.root()).substr(0, 16) + ".json.gz";
  ASSERT_TRUE(fs::exists(cache));
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.str() + "/.ymr").permissions() & fs::perms::all, fs::perms::owner_all);
  auto doc = base::gzip::Decompress(testing::ReadFile(cache));
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find("\"src/A.java\":{\"mtime\":"), std::string::npos) << *doc;
  for (const auto& e : fs::directory_iterator(home.str() + "/.ymr")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }

  // The second run takes its hashes from the cache and prints the same.
  auto again = RunZorv({"ymr", "print-hashes", "--log-level", "debug"}, env, repo.root());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Using cached hashes for 'src/A.java'\n"), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find(r.out), std::string::npos);
}

TEST(Ymr, PrintHashesOutsideARepositoryFails) {
  testing::TempDir dir, home;
  auto r = RunZorv({"ymr", "print-hashes"}, {{"HOME", home.str()}}, dir.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to generate hashes: failed to get git file list: "
                        "exit status 128\nUsage:\n"))
      << r.err;
}

}  // namespace
}  // namespace zorv
