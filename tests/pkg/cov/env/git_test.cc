#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "git_fixture.h"
#include "pkg/cov/env/env.h"
#include "pkg/cov/env/git.h"
#include "pkg/cov/env/git_internal.h"
#include "support/capture.h"
#include "support/scoped_cwd.h"
#include "support/testing.h"

namespace zorv::cov::env {
namespace {

using testing::ScopedCwd;
using testing::TempDir;
using Lines = std::map<std::string, std::vector<uint32_t>>;

// Turns each LineSet into its list of lines, keyed by path, so whole results compare with
// EXPECT_EQ and print readably on failure.
Lines Flatten(const DiffLines& d) {
  Lines out;
  for (const auto& [path, set] : d) out[path] = set.Lines();
  return out;
}

TEST(ParseGitURL, SplitsRemotesIntoProviderOwnerAndName) {
  struct Case {
    std::string url;
    internal::RepoInfo want;
  } cases[] = {
      {"git@github.com:acme/rocket.git", {"github", "ssh://github.com", "acme", "rocket"}},
      {"https://gitlab.com/group/sub/repo.git",
       {"gitlab", "https://gitlab.com", "group/sub", "repo"}},
      {"https://user@bitbucket.org/team/app",
       {"bitbucket", "https://bitbucket.org", "team", "app"}},
      {"ssh://git@host.example:2222/o/r.git", {"host", "ssh://host.example:2222", "o", "r"}},
      {"https://git.Korvane.IO/code/git/acc/org/repo.git",
       {"Korvane", "https://git.Korvane.IO", "acc/org", "repo"}},
      {"https://app.korvane.io/git/acc/repo", {"Korvane", "https://app.korvane.io", "acc", "repo"}},
      {"http://localhost:3000/code/git/o/r", {"localhost", "http://localhost:3000", "o", "r"}},
      // Only those hosts lose the prefixes.
      {"https://github.com/git/o/r", {"github", "https://github.com", "git/o", "r"}},
  };
  for (const auto& c : cases) {
    auto got = internal::ParseGitURL(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(got->Provider, c.want.Provider) << c.url;
    EXPECT_EQ(got->BaseURL, c.want.BaseURL) << c.url;
    EXPECT_EQ(got->Owner, c.want.Owner) << c.url;
    EXPECT_EQ(got->Name, c.want.Name) << c.url;
  }
  // A scp form without a colon, a path with a single segment, and a bad percent escape each fail
  // with their exact message.
  struct Bad {
    std::string url, want;
  } bad[] = {
      {"git@github.com", "invalid SSH URL: git@github.com"},
      {"https://github.com/solo.git", "invalid repo path: solo"},
      {"git@github.com:rocket", "invalid repo path: rocket"},
      {"https://h/%zz/r", "parse \"https://h/%zz/r\": invalid URL escape \"%zz\""},
  };
  for (const auto& b : bad) {
    auto got = internal::ParseGitURL(b.url);
    ASSERT_FALSE(got) << b.url;
    EXPECT_EQ(got.error().message(), b.want);
  }
}

// The parser tracks how many new-side lines each hunk has left. Inside a hunk a line starting
// "+++" is an added line, but once "+8" has used its one line, "+++ nowhere" is a header again. A
// count of 0 adds no lines, and a missing count means 1. The binary file has no "+++" line, so it
// gets no entry.
TEST(ParseDiff, TakesTheNewSideOfEachHunk) {
  const std::string diff =
      "diff --git a/a.go b/a.go\n"
      "index 1..2 100644\n"
      "--- a/a.go\n"
      "+++ b/a.go\n"
      "@@ -10,2 +12,3 @@ func f() {\n"
      "-x\n"
      "-y\n"
      "+a\n"
      "+b\n"
      "+c\n"
      "@@ -30 +40 @@\n"
      "-z\n"
      "+w\n"
      "@@ -50,2 +51,0 @@\n"
      "-gone\n"
      "-gone\n"
      "diff --git a/old.go b/old.go\n"
      "deleted file mode 100644\n"
      "--- a/old.go\n"
      "+++ /dev/null\n"
      "@@ -1,2 +0,0 @@\n"
      "-p\n"
      "-q\n"
      "diff --git a/img.png b/img.png\n"
      "new file mode 100644\n"
      "Binary files /dev/null and b/img.png differ\n"
      "diff --git a/mod/x.go b/mod/x.go\n"
      "--- a/mod/x.go\n"
      "+++ b/mod/x.go\n"
      "@@ -0,0 +1,2 @@\n"
      "+++ this added line is no header\n"
      "+++\n"
      "@@ -5,0 +8 @@\n"
      "+r\n"
      "\\ No newline at end of file\n"
      "+++ nowhere\n"  // outside any hunk: a header again
      "@@ -1 +1 @@ bad hunk\n"
      "diff --git a/mod/y.go b/mod/y.go\n"
      "+++ b/mod/y.go\n"
      "@@ -1 +x,2 @@\n"
      "+only\n";
  EXPECT_EQ(Flatten(ParseDiff(diff, "")),
            (Lines{{"a.go", {12, 13, 14, 40}},
                   {"/dev/null", {}},
                   {"mod/x.go", {1, 2, 8}},
                   {"nowhere", {1}},
                   {"mod/y.go", {0, 1}}}));  // an unreadable start counts as 0
  // The prefix goes only where it stands at the start.
  const Lines with_prefix = Flatten(ParseDiff(diff, "mod/"));
  EXPECT_EQ(with_prefix.count("x.go"), 1u);
  EXPECT_EQ(with_prefix.count("a.go"), 1u);
  EXPECT_EQ(with_prefix.count("mod/x.go"), 0u);

  // A file inside the module and one of the same name above it become one entry; a path that
  // is the prefix itself names no file and keeps no lines.
  const std::string clash =
      "+++ b/mod/z.go\n"
      "@@ -0,0 +1,2 @@\n"
      "+a\n"
      "+b\n"
      "+++ b/z.go\n"
      "@@ -0,0 +3 @@\n"
      "+c\n"
      "+++ b/mod/\n"
      "@@ -0,0 +9 @@\n"
      "+d\n";
  EXPECT_EQ(Flatten(ParseDiff(clash, "mod/")), (Lines{{"z.go", {1, 2, 3}}, {"", {}}}));
}

// A blank-containing name may end with a tab, which is dropped. Quoted names have their escapes
// undone, including octal bytes, \t, \" and \\.
TEST(ParseDiff, ReadsQuotedNamesAndNamesWithBlanks) {
  const std::string diff =
      "diff --git a/with blank.txt b/with blank.txt\n"
      "--- a/with blank.txt\t\n"
      "+++ b/with blank.txt\t\n"
      "@@ -0,0 +1 @@\n"
      "+x\n"
      "diff --git \"a/caf\\303\\251.txt\" \"b/caf\\303\\251.txt\"\n"
      "+++ \"b/caf\\303\\251.txt\"\n"
      "@@ -0,0 +2 @@\n"
      "+x\n"
      "+++ \"b/tab\\there \\\"q\\\" \\\\.txt\"\n"
      "@@ -0,0 +3 @@\n"
      "+x\n";
  EXPECT_EQ(Flatten(ParseDiff(diff, "")),
            (Lines{{"with blank.txt", {1}}, {"café.txt", {2}}, {"tab\there \"q\" \\.txt", {3}}}));
}

// AddRange takes a start and a count. 5..7 and 8 join into 5..8, a count of 0 adds nothing, and 6
// plus 20 reaches 25, which swallows 20 and 21. That leaves 5..25, 21 lines, plus 30, for 22.
TEST(LineSet, MergesRangesInAnyOrder) {
  LineSet s;
  s.AddRange(20, 2);
  s.AddRange(5, 3);
  s.AddRange(8, 1);  // touches 5..7
  s.AddRange(1, 0);
  s.AddRange(6, 20);  // swallows everything up to 25
  s.AddRange(30, 1);
  EXPECT_EQ(s.size(), 22u);
  EXPECT_TRUE(s.Contains(5));
  EXPECT_TRUE(s.Contains(25));
  EXPECT_FALSE(s.Contains(26));
  EXPECT_FALSE(s.Contains(4));
  EXPECT_TRUE(s.Contains(30));
  EXPECT_FALSE(s.Contains(0));
}

// A repository with one commit on "main", made after the machine's git configuration is set
// aside.
class GitRepoTest : public ::testing::Test {
 protected:
  // The root commit gives HEAD a value, so branches and diffs have something to refer to.
  void SetUp() override { repo_.Git({"commit", "-q", "--allow-empty", "-m", "root"}); }
  void Commit(const std::string& message) {
    // "add -A" stages deletions and renames as well as new and changed files.
    repo_.Git({"add", "-A"});
    repo_.Git({"commit", "-q", "-m", message});
  }

  // Members are built in declaration order, so the environment is set before the repository exists
  // and is restored only after it is gone.
  GitEnv git_env_;
  testing::GitRepo repo_;
  // This reference is bound after repo_ is constructed, so it always refers to a live directory.
  const TempDir& dir_ = repo_.dir();
};

TEST_F(GitRepoTest, DiffLinesOfARealChange) {
  dir_.Write("a.txt", "1\n2\n3\n4\n5\n");
  dir_.Write("old name.txt", "keep\nkeep\nkeep\nkeep\nkeep\n");
  dir_.Write("doomed.txt", "x\n");
  dir_.Write("bin.dat", std::string("\0\1\2", 3));
  Commit("base");
  Git(dir_.path(), {"branch", "base"});

  dir_.Write("a.txt", "1\nTWO\n3\n4\n5\n6\n7\n");
  std::filesystem::rename(dir_.path() / "old name.txt", dir_.path() / "new name.txt");
  dir_.Write("new name.txt", "keep\nkeep\nkeep\nkeep\nkeep\nmore\n");
  std::filesystem::remove(dir_.path() / "doomed.txt");
  dir_.Write("bin.dat", std::string("\0\3\2", 3));
  dir_.Write("naïve.txt", "a\n");
  dir_.Write("plus.txt", "++ looks like a header\nsecond\n");
  Commit("head");

  ScopedCwd cwd(dir_.path());
  testing::CapturedOutput out;
  // An empty head revision diffs against HEAD from the merge base, matching the later comparison
  // with "git diff base...HEAD".
  auto got = GetDiffLines("base", "", {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Flatten(*got), (Lines{{"a.txt", {2, 6, 7}},
                                  {"new name.txt", {6}},
                                  {"/dev/null", {}},
                                  {"naïve.txt", {1}},
                                  {"plus.txt", {1, 2}}}));

  // The same text on both sides runs nothing.
  auto same = GetDiffLines("base", "base", {});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
  // An empty base is rejected before git runs.
  EXPECT_EQ(GetDiffLines("", "HEAD", {}).error().message(), "baseRev is required");
  auto unknown = GetDiffLines("no-such-branch", "", {});
  ASSERT_FALSE(unknown);
  // An unknown base fails with git's exit status wrapped in the diff error.
  EXPECT_EQ(unknown.error().message(), "failed to get git diff: exit status 128");
}

TEST_F(GitRepoTest, DiffPathsLoseTheModuleDirectory) {
  dir_.Write("svc/go.mod", "module svc\n");
  dir_.Write("svc/main.go", "package main\n");
  dir_.Write("other/x.go", "a\n");
  Commit("base");
  Git(dir_.path(), {"branch", "base"});
  dir_.Write("svc/main.go", "package main\nfunc main() {}\n");
  dir_.Write("other/x.go", "a\nb\n");
  Commit("head");

  ScopedCwd cwd(dir_.path());
  // The module directory "svc" is stripped from paths beneath it, while other/x.go keeps its full
  // path.
  auto got = GetDiffLines("base", "HEAD", {"svc"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Flatten(*got), (Lines{{"main.go", {2}}, {"other/x.go", {2}}}));
}

// The clone has only main. EnsureRefFetched returns the name to use: a local ref as is, a branch
// found only on origin as "origin/feature", and an already qualified name unchanged.
TEST_F(GitRepoTest, MergeBaseAndFetchingTheBase) {
  // A remote with a branch the clone does not have yet.
  const std::string main_commit = Git(dir_.path(), {"rev-parse", "HEAD"});
  Git(dir_.path(), {"checkout", "-q", "-b", "feature"});
  dir_.Write("f.txt", "f\n");
  Commit("feature");
  Git(dir_.path(), {"checkout", "-q", "main"});
  TempDir clone_dir;
  const auto clone = clone_dir.path() / "clone";
  Git(clone_dir.path(),
      {"clone", "-q", "--single-branch", "--branch", "main", "file://" + dir_.str(), "clone"});

  ScopedCwd cwd(clone);
  testing::CapturedOutput out;
  EXPECT_TRUE(RefExists("main"));
  EXPECT_FALSE(RefExists("feature"));
  EXPECT_EQ(EnsureRefFetched("main"), "main");
  EXPECT_EQ(EnsureRefFetched("feature"), "origin/feature");
  EXPECT_EQ(EnsureRefFetched("origin/feature"), "origin/feature");
  EXPECT_EQ(out.err(), "");
  // The last fetch leaves FETCH_HEAD at feature, whose merge base with main is the original root
  // commit.
  EXPECT_EQ(GetMergeBase("main", "FETCH_HEAD").value(), main_commit);
  EXPECT_EQ(EnsureRefFetched("nosuch"), "nosuch");
  // A failed fetch only prints a warning and returns the name unchanged.
  EXPECT_EQ(out.err(), "Failed to fetch ref nosuch (continuing anyway): exit status 128\n");

  auto bad = GetMergeBase("main", "nosuch");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to get merge-base: exit status 128");
}

// Both tips are fetched at depth 1 and share no history in the clone, so merge-base exits with
// status 1, which is passed on in the error.
TEST_F(GitRepoTest, AShallowCloneHasNoMergeBase) {
  dir_.Write("a.txt", "a\n");
  Commit("second");
  Git(dir_.path(), {"checkout", "-q", "-b", "feature"});
  dir_.Write("f.txt", "f\n");
  Commit("feature");
  Git(dir_.path(), {"checkout", "-q", "main"});
  TempDir clone_dir;
  Git(clone_dir.path(),
      {"clone", "-q", "--depth", "1", "--branch", "main", "file://" + dir_.str(), "clone"});
  const auto clone = clone_dir.path() / "clone";
  Git(clone, {"fetch", "-q", "--depth", "1", "origin", "feature:refs/remotes/origin/feature"});

  ScopedCwd cwd(clone);
  testing::CapturedOutput out;
  auto base = GetMergeBase("origin/main", "origin/feature");
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().message(), "failed to get merge-base: exit status 1");
}

// The vendor that names none of its values itself, so that each comes from git.
void LeaveVendorValuesToGit(testing::ScopedEnv& env) {
  for (const char* n :
       {"QUAZO", "QUAZO_COMMIT", "QUAZO_COMMIT_SHA", "QUAZO_REPO_BRANCH", "QUAZO_SOURCE_BRANCH",
        "QUAZO_REPO_SCM", "QUAZO_REPO_OWNER", "QUAZO_REPO_NAME"}) {
    env.Unset(n);
  }
  env.Set("QUAZO", "true");
}

TEST_F(GitRepoTest, VendorValuesFallBackToGit) {
  testing::ScopedEnv env;
  LeaveVendorValuesToGit(env);
  // Info runs before the repository has a remote. The later answers follow each change to the
  // repository, so each accessor asks git when called.
  auto v = Info();
  ASSERT_TRUE(v);
  ScopedCwd cwd(dir_.path());

  // No origin remote yet: git's own exit status, wrapped twice.
  auto scm = v->SCM();
  ASSERT_FALSE(scm);
  EXPECT_EQ(scm.error().message(),
            "failed to get remote URL: failed to get remote URL: exit status 2");
  // Without origin/HEAD no default branch can be found.
  EXPECT_FALSE(v->DefaultBranch());

  Git(dir_.path(), {"remote", "add", "origin", "git@github.com:acme/rocket.git"});
  Git(dir_.path(), {"update-ref", "refs/remotes/origin/trunk", "HEAD"});
  // origin/HEAD pointing at origin/trunk makes the default branch "trunk".
  Git(dir_.path(), {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  EXPECT_EQ(v->SCM().value(), "github");
  EXPECT_EQ(v->Owner().value(), "acme");
  EXPECT_EQ(v->Identifier().value(), "rocket");
  EXPECT_EQ(v->RepoBaseURL().value(), "ssh://github.com");
  EXPECT_EQ(v->Commit().value(), Git(dir_.path(), {"rev-parse", "HEAD"}));
  EXPECT_EQ(v->Branch().value(), "main");
  EXPECT_EQ(v->DefaultBranch().value(), "trunk");

  Git(dir_.path(), {"checkout", "-q", "--detach"});
  // On a detached HEAD the branch reads as the literal "HEAD".
  EXPECT_EQ(v->Branch().value(), "HEAD");

  Git(dir_.path(), {"remote", "set-url", "origin", "https://github.com/solo"});
  EXPECT_EQ(v->Owner().error().message(), "failed to parse remote URL: invalid repo path: solo");
}

// AskingGitAhead returns a copy whose git answers are fetched ahead according to the GitWants
// flags. In each repository state, every answer must match what the plain accessors give, whether
// the value is a string or an error's text.
TEST_F(GitRepoTest, GitAskedAheadAnswersAsEachAccessorWould) {
  testing::ScopedEnv env;
  LeaveVendorValuesToGit(env);
  auto found = Info();
  ASSERT_TRUE(found);
  ScopedCwd cwd(dir_.path());
  // Every accessor that may run git, as a value or the error's text.
  auto answers = [](const Vendor& v) {
    std::vector<std::string> out;
    for (const auto& got : {v.SCM(), v.Owner(), v.Identifier(), v.RepoBaseURL(), v.Commit(),
                            v.Branch(), v.DefaultBranch()}) {
      out.push_back(got ? *got : "error: " + got.error().message());
    }
    return out;
  };
  // all is default-constructed, and none sets each of its five flags false.
  const GitWants all, none{false, false, false, false, false};
  auto check = [&](const std::string& state) {
    SCOPED_TRACE(state);
    // want is recomputed from the plain Vendor in each state, so the comparison follows the
    // repository as it changes.
    const std::vector<std::string> want = answers(*found);
    // Asked ahead, or left to the accessors when a flag would have given the setting.
    EXPECT_EQ(answers(found->AskingGitAhead(all)), want);
    EXPECT_EQ(answers(found->AskingGitAhead(none)), want);
    // The same copy asked twice answers the same.
    const Vendor ahead = found->AskingGitAhead(all);
    EXPECT_EQ(answers(ahead), want);
    EXPECT_EQ(answers(ahead), want);
    // With the commit and the branch taken from one joint run of rev-parse.
    for (const GitWants& wants : {all, none}) {
      // A shared RevParseAhead supplies the commit and branch from one rev-parse run.
      EXPECT_EQ(answers(found->AskingGitAhead(wants, std::make_shared<RevParseAhead>("main"))),
                want);
    }
  };
  check("no origin remote");
  Git(dir_.path(), {"remote", "add", "origin", "git@github.com:acme/rocket.git"});
  Git(dir_.path(), {"update-ref", "refs/remotes/origin/trunk", "HEAD"});
  Git(dir_.path(), {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  check("an origin remote with a HEAD");
  Git(dir_.path(), {"checkout", "-q", "--detach"});
  env.Set("QUAZO_COMMIT", "c0ffee");
  env.Set("QUAZO_REPO_SCM", "gitlab");
  check("variables that give some settings");
  // The variable set after Info still decides the commit ahead of git, even in a copy that asked
  // git ahead.
  EXPECT_EQ(found->AskingGitAhead(all).Commit().value(), "c0ffee");
}

// Each question RevParseAhead answers, asked alone, as a value or the fact that git failed.
std::vector<std::string> AskedAlone(std::string_view base) {
  auto shown = [](const base::Result<std::string>& got) {
    return got ? std::string(base::TrimSpace(*got)) : std::string("failed");
  };
  // Each question is one git call, with a 10-second limit for the top level and 3 seconds for the
  // others. Output is trimmed, and any failure shows as "failed".
  return {shown(internal::RunGit({"rev-parse", "--show-toplevel"}, std::chrono::seconds(10))),
          shown(internal::RunGit({"rev-parse", "HEAD"}, std::chrono::seconds(3))),
          shown(internal::RunGit({"rev-parse", "--abbrev-ref", "HEAD"}, std::chrono::seconds(3))),
          RefExists(base) ? "exists" : "missing"};
}

// The same from one RevParseAhead, each answer it did not get asked alone as its users do.
std::vector<std::string> AskedAhead(const std::string& base) {
  // Anything the joint run leaves unanswered falls back to the single answer, so the two lists
  // differ only if the joint run answers differently.
  RevParseAhead ahead(base);
  std::vector<std::string> alone = AskedAlone(base);
  auto or_alone = [](const std::optional<std::string>& got, const std::string& fallback) {
    return got ? *got : fallback;
  };
  return {or_alone(ahead.TopLevel(), alone[0]), or_alone(ahead.Commit(), alone[1]),
          or_alone(ahead.Branch(), alone[2]), ahead.RefExists(base) ? "exists" : "missing"};
}

// joint says whether the joint run succeeded, shown by Commit having a value. Outside a
// repository, and before any commit, it fails, but the combined answers must still match.
TEST(RevParseAhead, AnswersAsEachQuestionAskedAlone) {
  GitEnv git_env;
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto git = [&](std::vector<std::string> args) { Git(dir.path(), std::move(args)); };
  auto check = [&](const std::string& state, const std::string& base, bool joint) {
    SCOPED_TRACE(state + ", base " + base);
    EXPECT_EQ(AskedAhead(base), AskedAlone(base));
    RevParseAhead ahead(base);
    EXPECT_EQ(ahead.Commit().has_value(), joint);
  };
  check("not a repository", "main", false);
  git({"init", "-q", "-b", "main"});
  check("no commit yet", "main", false);
  git({"commit", "-q", "--allow-empty", "-m", "root"});
  git({"checkout", "-q", "-b", "feature"});
  git({"commit", "-q", "--allow-empty", "-m", "second"});
  git({"tag", "v1.2"});
  // A base that does not resolve leaves the joint run without an answer; forms other than a
  // plain name are asked alone from the start.
  const std::pair<std::string, bool> bases[] = {{"main", true},
                                                {"feature", true},
                                                {"v1.2", true},
                                                {"nope", false},
                                                {"main..feature", true},
                                                {"feature^@", true},
                                                {"feature^!", true},
                                                {"HEAD~1", true},
                                                {"-x", true},
                                                {Git(dir.path(), {"rev-parse", "main"}), true},
                                                {"", true}};
  for (const auto& [base, joint] : bases) check("a branch", base, joint);
  // Files named like the revisions asked for.
  dir.Write("HEAD", "");
  dir.Write("main", "");
  // Files named HEAD and main in the work tree must not change any answer.
  check("files named HEAD and main", "main", true);
  std::filesystem::remove(dir.path() / "HEAD");
  std::filesystem::remove(dir.path() / "main");
  git({"checkout", "-q", "--detach"});
  check("a detached HEAD", "main", true);
  // Inside .git there is no work tree, and here the joint run gives no answer.
  ScopedCwd inside(dir.path() / ".git");
  check("inside .git", "main", false);
}

TEST_F(GitRepoTest, TrackedFilesKeepUnusualNames) {
  dir_.Write("a b.txt", "");
  dir_.Write("dir/é.txt", "");
  dir_.Write("dir/\"q\".txt", "");
  Commit("files");
  ScopedCwd cwd(dir_.path());
  auto files = GetGitFiles();
  ASSERT_TRUE(files) << files.error().message();
  // Names are listed exactly as stored, in byte order, with no quoting.
  EXPECT_EQ(*files, (std::vector<std::string>{"a b.txt", "dir/\"q\".txt", "dir/é.txt"}));
  // Resolve maps an absolute path under any checkout to the tracked path it ends with.
  EXPECT_EQ(NewTree(*files).Resolve("/abs/checkout/dir/é.txt"), "dir/é.txt");
}

// Listings and diffs far longer than one read of git's pipe: records that straddle two reads
// must come out whole.
TEST_F(GitRepoTest, LongListingsAndDiffsAreReadWhole) {
  std::string before, after;
  // Every even line is rewritten, so 30000 of the 60000 lines change.
  for (int i = 0; i < 60000; ++i) {
    before += "line " + std::to_string(i) + " as it was\n";
    after += i % 2 == 0 ? "line " + std::to_string(i) + " rewritten\n"
                        : "line " + std::to_string(i) + " as it was\n";
  }
  dir_.Write("big.txt", before);
  Commit("base");
  Git(dir_.path(), {"branch", "base"});
  dir_.Write("big.txt", after);
  Commit("head");
  // Index entries without files in the work tree: ls-files lists them all the same.
  const std::string blob = Git(dir_.path(), {"hash-object", "-w", "--stdin"});
  std::string index_info;
  std::vector<std::string> want;
  for (int i = 0; i < 40000; ++i) {
    std::string path = "dir " + std::to_string(i % 37) + "/sub/file_" + std::to_string(i);
    // Every thousandth path holds a line feed, so the listing must not be split on newlines.
    if (i % 1000 == 0) path += "\nwith a line feed";
    want.push_back(path);
    // update-index -z reads NUL-terminated records.
    index_info += "100644 " + blob + "\t" + path + '\0';
  }
  base::proc::Options o;
  o.argv = {"git", "update-index", "--add", "-z", "--index-info"};
  o.dir = dir_.str();
  o.stdin_text = index_info;
  ASSERT_TRUE(base::proc::Output(base::Context::Background(), o));
  std::sort(want.begin(), want.end());

  ScopedCwd cwd(dir_.path());
  testing::CapturedOutput out;
  auto files = GetGitFiles();
  ASSERT_TRUE(files) << files.error().message();
  // big.txt is also tracked, so it goes into the sorted list at its place.
  want.insert(std::lower_bound(want.begin(), want.end(), "big.txt"), "big.txt");
  EXPECT_TRUE(*files == want) << files->size() << " files";
  auto tree = GetGitTree();
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(tree->size(), want.size());
  // A stride of 997 samples entries across the whole listing.
  for (size_t i = 0; i < want.size(); i += 997) {
    EXPECT_EQ(tree->Resolve("/ci/checkout/" + want[i]), want[i]);
  }

  auto lines = GetDiffLines("base", "", {});
  ASSERT_TRUE(lines) << lines.error().message();
  const std::string text = Git(dir_.path(), {"diff", "--unified=0", "base...HEAD"});
  // The diff text is over 1 MiB, so it spans many pipe reads.
  ASSERT_GT(text.size(), size_t{1} << 20);
  EXPECT_EQ(Flatten(*lines), Flatten(ParseDiff(text, "")));
  EXPECT_EQ(lines->at("big.txt").size(), 30000u);
}

// A git that floods its standard error while it writes its output, or that hangs.
TEST(StreamGit, DrainsBothStreamsAndEndsAtTheLimit) {
  TempDir bin;
  bin.Write("git",
            "#!/bin/sh\n"
            "if [ \"$1\" = hang ]; then exec sleep 60; fi\n"
            "head -c 300000 /dev/zero | tr '\\0' e >&2\n"
            "echo out\n"
            "exit 3\n");
  ::chmod((bin.str() + "/git").c_str(), 0755);
  testing::ScopedEnv env("PATH", bin.str() + ":/usr/bin:/bin");

  std::string got;
  // A zero limit lets the flood run to its end.
  auto flood = internal::StreamGit({"flood"}, std::chrono::seconds(0),
                                   [&got](std::string_view block) { got.append(block); });
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().message(), "exit status 3");
  EXPECT_EQ(got, "out\n");
  const auto* status = flood.error().As<base::proc::ExitStatus>();
  ASSERT_NE(status, nullptr);
  // The exit error keeps everything written to standard error.
  EXPECT_EQ(status->err, std::string(300000, 'e'));

  const auto start = std::chrono::steady_clock::now();
  // A one-second limit kills the hanging git, and the 30-second bound checks that the limit really
  // stopped it.
  auto hang = internal::StreamGit({"hang"}, std::chrono::seconds(1), [](std::string_view) {});
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Revisions that git would read as options never reach it, and a git in the workspace never
// runs: a recording git first on PATH sees every call that is made.
TEST_F(GitRepoTest, OptionLikeRevisionsReachNoGit) {
  TempDir bin;
  const std::string log = bin.str() + "/calls.log";
  // The wrapper runs git from git's exec path, so it does not call itself through PATH.
  const std::string real_git = Git(dir_.path(), {"--exec-path"}) + "/git";
  bin.Write("git", "#!/bin/sh\necho \"$@\" >> '" + log + "'\nexec '" + real_git + "' \"$@\"\n");
  ::chmod((bin.str() + "/git").c_str(), 0755);
  // A git in the working directory, reachable only through a relative PATH entry.
  dir_.Write("bin/git", "#!/bin/sh\ntouch '" + dir_.str() + "/pwned'\n");
  ::chmod((dir_.str() + "/bin/git").c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The relative entry "bin" comes first on PATH. If it were used, the workspace script would
  // create "pwned".
  testing::ScopedEnv env("PATH", "bin:" + bin.str() + ":" + (path ? path : "/usr/bin:/bin"));

  ScopedCwd cwd(dir_.path());
  testing::CapturedOutput out;
  const std::string refusal = "refusing revision ";
  // A revision starting with "-" is refused, and RefExists answers false.
  EXPECT_FALSE(RefExists("--output=/tmp/x"));
  auto diff = GetDiffLines("--output=" + dir_.str() + "/written", "", {});
  ASSERT_FALSE(diff);
  EXPECT_TRUE(diff.error().message().starts_with("failed to get git diff: " + refusal))
      << diff.error().message();
  // An option-like head and a revision containing a line feed are refused too.
  EXPECT_FALSE(GetDiffLines("main", "-p", {}));
  EXPECT_FALSE(GetDiffLines("main", "a\nb", {}));
  auto mb = GetMergeBase("main", "--octopus");
  ASSERT_FALSE(mb);
  EXPECT_TRUE(mb.error().message().starts_with("failed to get merge-base: " + refusal));
  // EnsureRefFetched returns a refused name unchanged and does not fetch.
  EXPECT_EQ(EnsureRefFetched("--upload-pack=touch x"), "--upload-pack=touch x");

  // Calls that pass the check do reach the recording git.
  EXPECT_TRUE(RefExists("main"));
  const std::string calls = testing::ReadFile(log);
  // The log holds just this one call, so none of the refused revisions ran git, and this call went
  // to the recording git rather than the workspace one.
  EXPECT_EQ(calls, "rev-parse --verify main\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "written"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pwned"));
}

}  // namespace
}  // namespace zorv::cov::env
