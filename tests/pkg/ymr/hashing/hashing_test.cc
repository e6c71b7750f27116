#include "pkg/ymr/hashing/hashing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/hash.h"
#include "base/json.h"
#include "pkg/log/log.h"
#include "pkg/ymr/hashing/hashing_internal.h"
#include "pkg/ymr/hashing/java.h"
#include "support/capture.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"

namespace zorv::ymr::hashing {
namespace {

namespace fs = std::filesystem;
using testing::GitRepo;

void SetMtime(const std::string& path, time_t t) {
  struct utimbuf times {
    t, t
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// A strategy that counts its calls and hashes the file's text, to tell cache hits from misses.
class CountingStrategy : public Strategy {
 public:
  mutable std::atomic<int> calls{0};
  bool fail = false;
  base::Result<SymbolHashMap> ExtractHashes(std::string_view path,
                                            std::string_view root) const override {
    ++calls;
    if (fail) return base::Fail("no parse");
    auto text = base::fs::ReadFile(internal::JoinRoot(root, path));
    if (!text) return base::Fail(text.error());
    return SymbolHashMap{{std::string(path) + ":all", base::hash::Sha1Hex(*text)}};
  }
  std::string GetName() const override { return "count"; }
  std::string TypeName() const override { return "*hashing.CountingStrategy"; }
};

// Runs with a cache file in the test's directory, a fixed clock and, when given, a strategy for
// every ".src" file; waits for the background save. The clock stands after the times of the
// files the tests write, as a real clock does: an entry holds only for a file older than it.
class Hashing : public ::testing::Test {
 protected:
  GitRepo repo;
  testing::TempDir home;
  std::string cache_file = home.str() + "/.ymr/cache.json.gz";
  int64_t now = 2000000000;
  const Strategy* strategy = nullptr;

  Options MakeOptions() {
    Options o;
    o.cache_file_path = [this](std::string_view) -> base::Result<std::string> {
      return cache_file;
    };
    o.now = [this] { return now; };
    if (strategy) {
      o.strategy_for_path = [this](std::string_view p) -> const Strategy* {
        return p.ends_with(".src") ? strategy : nullptr;
      };
    }
    return o;
  }

  SymbolHashMap Hash() {
    auto r = GenerateContextHash(base::Context::Background(), repo.root(), MakeOptions());
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    EXPECT_TRUE(r->save.Wait(std::chrono::seconds(10)));
    return r->hashes.ToMap();
  }

  // A run over a cache file holding `content` starts from an empty cache, says why, and still
  // gives `want`.
  void ExpectCacheRefused(const std::string& content, const std::string& reason,
                          const SymbolHashMap& want) {
    base::fs::MkdirAll(base::fs::Dir(cache_file));
    ASSERT_TRUE(base::fs::WriteFile(cache_file, content));
    testing::CapturedOutput captured;
    EXPECT_EQ(Hash(), want);
    EXPECT_EQ(captured.out(),
              "Not using hash cache (is it the first time running ymr for this repository?): " +
                  reason + "\n");
  }

  // The pairs of a run in the order the result gives them, every one (a map would fold repeats).
  std::vector<std::pair<std::string, std::string>> HashPairsInOrder() {
    auto r = GenerateContextHash(base::Context::Background(), repo.root(), MakeOptions());
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!r) return pairs;
    EXPECT_TRUE(r->save.Wait(std::chrono::seconds(10)));
    r->hashes.ForEach([&](std::string_view k, std::string_view v) { pairs.emplace_back(k, v); });
    EXPECT_EQ(r->hashes.size(), pairs.size());
    return pairs;
  }

  std::string CacheText() {
    auto data = base::fs::ReadFile(cache_file);
    if (!data) return "(no cache file)";
    auto text = base::gzip::Decompress(*data);
    return text ? *text : "(not gzip)";
  }
};

TEST_F(Hashing, EveryKindOfWorkingTreeEntryGetsGitsIdOrNoKey) {
  repo.Write(".gitignore", "*.log\n");
  repo.Write("same.txt", "unchanged\n");
  repo.Write("modified.txt", "old\n");
  repo.Write("deleted.txt", "gone soon\n");
  repo.Write("caf\xC3\xA9.txt", "non-ASCII name\n");
  repo.Write("with space\tand tab.txt", "blank\n");
  repo.Write("dir.java/README", "no strategy for a directory's extension\n");
  repo.Write("X.JAVA", "class X {}\n");
  repo.Write("x.java.bak", "class X {}\n");
  fs::create_symlink("same.txt", repo.root() + "/link");
  repo.CommitAll();

  // A submodule, committed, then one commit further inside it (a modified submodule).
  GitRepo sub;
  sub.Write("s.txt", "sub\n");
  sub.CommitAll();
  repo.Git({"submodule", "add", "-q", sub.root(), "sub"});
  repo.CommitAll();
  const std::string gitlink = std::string(base::TrimSpace(repo.Git({"rev-parse", "HEAD:sub"})));

  repo.Write("modified.txt", "new\n");
  fs::remove(repo.root() + "/deleted.txt");
  repo.Write("staged.txt", "in the index\n");
  repo.Git({"add", "staged.txt"});
  repo.Write("staged.txt", "changed again after staging\n");
  repo.Write("untracked.txt", "new file\n");
  repo.Write("-starts-with-dash.txt", "an option?\n");
  repo.Write("\xC3\xBC-untracked.txt", "umlaut\n");
  repo.Write("ignored.log", "ignored\n");
  repo.Write("nested/inner.txt", "nested repository\n");
  repo.Git({"init", "-q"}, "", "nested");
  fs::create_symlink("nested", repo.root() + "/dirlink");
  fs::create_symlink("/no/such/target", repo.root() + "/dangling");

  const SymbolHashMap got = Hash();

  const SymbolHashMap want = {
      {".gitignore:file", repo.HashFile(".gitignore")},
      {".gitmodules:file", repo.HashFile(".gitmodules")},
      {"same.txt:file", repo.HashFile("same.txt")},
      {"modified.txt:file", repo.HashText("new\n")},
      {"caf\xC3\xA9.txt:file", repo.HashFile("caf\xC3\xA9.txt")},
      {"with space\tand tab.txt:file", repo.HashFile("with space\tand tab.txt")},
      {"dir.java/README:file", repo.HashFile("dir.java/README")},
      {"X.JAVA:file", repo.HashFile("X.JAVA")},
      {"x.java.bak:file", repo.HashFile("x.java.bak")},
      {"link:file", repo.HashText("same.txt")},
      {"staged.txt:file", repo.HashText("changed again after staging\n")},
      {"untracked.txt:file", repo.HashText("new file\n")},
      {"-starts-with-dash.txt:file", repo.HashText("an option?\n")},
      {"\xC3\xBC-untracked.txt:file", repo.HashText("umlaut\n")},
      {"dangling:file", repo.HashText("/no/such/target")},
      {"dirlink:file", repo.HashText("nested")},
      {"sub:file", gitlink},
  };
  EXPECT_EQ(got, want);
}

TEST_F(Hashing, ModifiedSubmoduleAndLinkedDirectoryAreSkippedNotFatal) {
  GitRepo sub;
  sub.Write("s.txt", "one\n");
  sub.CommitAll();
  repo.Git({"submodule", "add", "-q", sub.root(), "sub"});
  repo.CommitAll();
  // The submodule's checkout moves to a commit the index does not record.
  repo.Write("sub/s.txt", "changed inside the submodule\n");
  repo.Git({"commit", "-q", "-am", "moved"}, "", "sub");
  fs::create_symlink("sub", repo.root() + "/linked");
  const SymbolHashMap got = Hash();
  EXPECT_EQ(got, (SymbolHashMap{{".gitmodules:file", repo.HashFile(".gitmodules")},
                                {"linked:file", repo.HashText("sub")}}));
}

TEST_F(Hashing, EmptyRepositoryGivesAnEmptyMapAndWritesNoCache) {
  EXPECT_EQ(Hash(), SymbolHashMap{});
  EXPECT_FALSE(fs::exists(cache_file));
}

TEST_F(Hashing, OutsideARepositoryTheListingFails) {
  testing::TempDir plain;
  auto r = GenerateContextHash(base::Context::Background(), plain.str(), MakeOptions());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to get git file list: exit status 128");
}

TEST_F(Hashing, JavaSourcesGetMethodKeysAndNoFileKey) {
  const std::string src = "class A {\n  int f() { return 1; }\n}\n";
  repo.Write("src/A.java", src);
  repo.CommitAll();
  const std::string body = "{ return 1; }";
  std::string rest = src;
  rest.erase(rest.find(body), body.size());
  rest.erase(rest.find("f()"), 1);
  EXPECT_EQ(Hash(), (SymbolHashMap{{"src/A.java@f:method", base::hash::Sha1Hex(body)},
                                   {"src/A.java:rest", base::hash::Sha1Hex(rest)}}));
}

TEST_F(Hashing, CacheFileHasTheDocumentLayoutByteForByte) {
  repo.Write("a.txt", "a\n");
  repo.Write("A.java", "class A { A() {} }");
  repo.CommitAll();
  SetMtime(repo.root() + "/a.txt", 1600000000);
  SetMtime(repo.root() + "/A.java", 1600000001);
  Hash();
  const std::string init = base::hash::Sha1Hex("{}");
  const std::string rest = base::hash::Sha1Hex("class A { ()  }");
  EXPECT_EQ(CacheText(),
            "{\"entries\":{"
            "\"A.java\":{\"mtime\":1600000001,\"last_seen\":2000000000,\"hashes\":{"
            "\"A.java:rest\":\"" +
                rest + "\",\"A.java@\\u003cinit\\u003e:constructor\":\"" + init +
                "\"}},"
                "\"a.txt\":{\"mtime\":1600000000,\"last_seen\":2000000000,\"hashes\":{"
                "\"a.txt:file\":\"" +
                repo.HashFile("a.txt") + "\"}}}}\n");
  EXPECT_EQ(fs::status(cache_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.str() + "/.ymr").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Hashing, CacheIsReusedWhileTheWholeSecondHoldsAndDroppedWhenItMoves) {
  CountingStrategy counting;
  strategy = &counting;
  const std::string file = repo.Write("m.src", "one");
  repo.Write("t.txt", "text");
  repo.CommitAll();
  SetMtime(file, 1600000000);

  const SymbolHashMap first = Hash();
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(first.at("m.src:all"), base::hash::Sha1Hex("one"));

  // Second run: every hash from the cache, and the file is still written with new last_seen.
  now += 60;
  EXPECT_EQ(Hash(), first);
  EXPECT_EQ(counting.calls, 1);
  EXPECT_NE(CacheText().find("\"last_seen\":2000000060"), std::string::npos) << CacheText();
  EXPECT_EQ(CacheText().find("\"last_seen\":2000000000"), std::string::npos) << CacheText();

  // A rewrite within the same second keeps the cached hashes: only whole seconds count.
  repo.Write("m.src", "two");
  SetMtime(file, 1600000000);
  EXPECT_EQ(Hash().at("m.src:all"), base::hash::Sha1Hex("one"));
  EXPECT_EQ(counting.calls, 1);

  // A time that moved (either way) drops the entry and hashes the file again.
  for (time_t t : {1600000005, 1599999000}) {
    SetMtime(file, t);
    EXPECT_EQ(Hash().at("m.src:all"), base::hash::Sha1Hex("two")) << t;
  }
  EXPECT_EQ(counting.calls, 3);
}

// Content written in the second of the run that hashed it may be written again within that
// second, and a time ahead of the clock may be stamped again the same way: either is hashed
// again until a run in a later second confirms it. A file older than the run's second keeps
// the gain of the cache.
TEST_F(Hashing, AnEntryHoldsOnlyForAFileOlderThanTheSecondItWasHashedIn) {
  CountingStrategy counting;
  strategy = &counting;
  const std::string file = repo.Write("m.src", "one");
  repo.CommitAll();
  const struct {
    const char* what;
    int64_t mtime;  // against the clock of the first run
    bool rewrite_seen;
  } cases[] = {
      {"a second before the run", now - 1, false},
      {"the run's second", now, true},
      {"ahead of the clock", now + 3600, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(cache_file);
    counting.calls = 0;
    repo.Write("m.src", "one");
    SetMtime(file, c.mtime);
    EXPECT_EQ(Hash().at("m.src:all"), base::hash::Sha1Hex("one")) << c.what;
    // Rewritten in the same second: the time does not move.
    repo.Write("m.src", "two");
    SetMtime(file, c.mtime);
    const std::string want = base::hash::Sha1Hex(c.rewrite_seen ? "two" : "one");
    EXPECT_EQ(Hash().at("m.src:all"), want) << c.what;
    EXPECT_EQ(counting.calls, c.rewrite_seen ? 2 : 1) << c.what;
  }
  // Once a run in a later second has hashed the file, its entry holds again.
  now += 1;
  EXPECT_EQ(Hash().at("m.src:all"), base::hash::Sha1Hex("two"));
  EXPECT_EQ(counting.calls, 3);  // the time is still ahead of this clock
  now += 3600;
  Hash();
  EXPECT_EQ(Hash().at("m.src:all"), base::hash::Sha1Hex("two"));
  EXPECT_EQ(counting.calls, 4);
}

TEST_F(Hashing, FailedStrategyFallsBackToTheFileIdWithAWarning) {
  CountingStrategy failing;
  failing.fail = true;
  strategy = &failing;
  repo.Write("tracked.src", "t");
  repo.CommitAll();
  repo.Write("new.src", "n");
  testing::CapturedOutput captured;
  const SymbolHashMap got = Hash();
  EXPECT_EQ(got, (SymbolHashMap{{"tracked.src:file", repo.HashFile("tracked.src")},
                                {"new.src:file", repo.HashText("n")}}));
  EXPECT_EQ(captured.err(),
            "Strategy failed for new.src (invalid file?), falling back to git hash: no parse\n"
            "Strategy failed for tracked.src (invalid file?), falling back to git hash: no "
            "parse\n");
}

// The changed text files are hashed while the changed sources are parsed; a source whose
// strategy fails then still gets its id from the working tree, not from the index.
TEST_F(Hashing, ChangedSourceWhoseStrategyFailsIsHashedAfterTheOtherChangedFiles) {
  CountingStrategy failing;
  failing.fail = true;
  strategy = &failing;
  repo.Write("m.src", "m");
  repo.Write("m.txt", "m");
  repo.CommitAll();
  repo.Write("m.src", "m2");
  repo.Write("m.txt", "m2");
  repo.Write("n.src", "n");
  repo.Write("n.txt", "n");
  testing::CapturedOutput captured;
  EXPECT_EQ(Hash(), (SymbolHashMap{{"m.src:file", repo.HashText("m2")},
                                   {"m.txt:file", repo.HashText("m2")},
                                   {"n.src:file", repo.HashText("n")},
                                   {"n.txt:file", repo.HashText("n")}}));
  EXPECT_EQ(failing.calls, 2);
}

TEST_F(Hashing, UnreadableCacheIsReportedAndReplaced) {
  repo.Write("a.txt", "a");
  repo.CommitAll();
  const std::string id = repo.HashFile("a.txt");
  const struct {
    std::string content;
    std::string reason;
  } cases[] = {
      {"not gzip at all", "gzip: invalid header"},
      {base::gzip::Compress("{\"entries\":"), "unexpected end of JSON input"},
      {base::gzip::Compress("[1]\n"),
       "json: cannot unmarshal array into Go value of type hashing.HashCache"},
      {base::gzip::Compress("{\"entries\":{\"a.txt\":{\"mtime\":\"x\"}}}"),
       "json: cannot unmarshal string into Go value of type int64"},
  };
  for (const auto& c : cases) {
    ExpectCacheRefused(c.content, c.reason, {{"a.txt:file", id}});
    EXPECT_NE(CacheText().find("\"a.txt:file\":\"" + id + "\""), std::string::npos);
  }
}

TEST_F(Hashing, CacheWithoutEntriesIsEmptyAndSilent) {
  repo.Write("a.txt", "a");
  repo.CommitAll();
  for (const char* doc : {"{\"entries\":null}", "{}", "null", "{\"other\":1}"}) {
    base::fs::MkdirAll(base::fs::Dir(cache_file));
    ASSERT_TRUE(base::fs::WriteFile(cache_file, base::gzip::Compress(doc)));
    testing::CapturedOutput captured;
    EXPECT_EQ(Hash().size(), 1u) << doc;
    EXPECT_EQ(captured.out(), "") << doc;
  }
}

TEST_F(Hashing, CachedEntryOfAnotherContentIsNotTrustedWhenTheTimeDiffers) {
  // The same relative path in a cache written for another root: its time does not match.
  repo.Write("a.txt", "mine");
  repo.CommitAll();
  SetMtime(repo.root() + "/a.txt", 1600000000);
  HashCache foreign;
  foreign.Store("a.txt", 1500000000, {{"a.txt:file", "0000"}}, 1);
  base::fs::MkdirAll(base::fs::Dir(cache_file));
  ASSERT_TRUE(foreign.Save(cache_file));
  EXPECT_EQ(Hash(), (SymbolHashMap{{"a.txt:file", repo.HashFile("a.txt")}}));
}

TEST_F(Hashing, ManyFilesGetTheIndexIdsColdAndAgainFromTheCache) {
  // Enough files, with long enough names, that the listings, the status taken on several
  // threads and the cache's document all span many pieces.
  for (int i = 0; i < 2500; ++i) {
    repo.Write("module" + std::to_string(i % 31) + "/a/fairly/long/directory/name/file_" +
                   std::to_string(i) + ".txt",
               "content " + std::to_string(i) + "\n");
  }
  repo.CommitAll();
  repo.Write("module3/a/fairly/long/directory/name/file_3.txt", "changed\n");
  fs::remove(repo.root() + "/module4/a/fairly/long/directory/name/file_4.txt");
  repo.Write("module9/untracked.txt", "new\n");

  SymbolHashMap want;
  const std::string index = repo.Git({"ls-files", "-s"});
  for (std::string_view line : base::Split(index, '\n')) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    want[std::string(line.substr(tab + 1)) + ":file"] = std::string(line.substr(7, 40));
  }
  want.erase("module4/a/fairly/long/directory/name/file_4.txt:file");
  want["module3/a/fairly/long/directory/name/file_3.txt:file"] = repo.HashText("changed\n");
  want["module9/untracked.txt:file"] = repo.HashText("new\n");
  ASSERT_EQ(want.size(), 2500u);

  EXPECT_EQ(Hash(), want);
  const std::string written = CacheText();
  ASSERT_GT(written.size(), 300000u);  // more than one piece of the writer
  // The file is the gzip form of the encoded cache, read back without a change.
  auto loaded = LoadCacheFile(cache_file);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Entries.size(), 2500u);
  EXPECT_EQ(base::json::Encode(*loaded), written);
  EXPECT_EQ(*base::gzip::Decompress(*base::fs::ReadFile(cache_file)), written);

  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Nothing changed: every entry is used, and the file is what encoding the cache gives.
  now += 5;
  {
    testing::CapturedOutput captured;
    EXPECT_EQ(Hash(), want);
    EXPECT_EQ(captured.out(), "");
  }
  const std::string unchanged = CacheText();
  EXPECT_EQ(count(unchanged, "\"last_seen\":2000000005,"), 2500u);
  EXPECT_EQ(*base::gzip::Decompress(*base::fs::ReadFile(cache_file)), unchanged);
  EXPECT_EQ(base::json::Encode(*LoadCacheFile(cache_file)), unchanged);

  // A file that left the tree keeps its entry, and its entry keeps the second it was last used.
  const std::string gone = "module5/a/fairly/long/directory/name/file_5.txt";
  repo.Git({"rm", "-q", gone});
  want.erase(gone + ":file");
  now += 5;
  EXPECT_EQ(Hash(), want);
  const std::string after = CacheText();
  EXPECT_EQ(count(after, "\"last_seen\":2000000010,"), 2499u);
  EXPECT_NE(after.find("\"" + gone + "\":{\"mtime\":"), std::string::npos);
  EXPECT_EQ(count(after, "\"last_seen\":2000000005,"), 1u);
}

// The index listing becomes items as git writes it, in room bounded by the index file's size:
// an index whose entries live in another file (a split index) passes that bound, and a linked
// worktree keeps its index elsewhere; each gives what a plain repository gives.
TEST_F(Hashing, IndexesOfEveryShapeGiveTheSameHashes) {
  // Times well before the index's, so that no entry is racily clean: git would keep such
  // entries in the split index itself.
  for (int i = 0; i < 700; ++i) {
    SetMtime(repo.Write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
                        "text " + std::to_string(i) + "\n"),
             1650000000);
  }
  repo.CommitAll();
  SymbolHashMap committed;
  const std::string index = repo.Git({"ls-files", "-s"});
  for (std::string_view line : base::Split(index, '\n')) {
    const size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      committed[std::string(line.substr(tab + 1)) + ":file"] = std::string(line.substr(7, 40));
    }
  }
  ASSERT_EQ(committed.size(), 700u);
  auto expect = [&](const std::string& root, const char* shape) {
    ASSERT_TRUE(base::fs::WriteFile(root + "/d1/f1.txt", "changed\n"));
    fs::remove(root + "/d2/f2.txt");
    ASSERT_TRUE(base::fs::WriteFile(root + "/d3/new.txt", "new\n"));
    SymbolHashMap want = committed;
    want["d1/f1.txt:file"] = repo.HashText("changed\n");
    want.erase("d2/f2.txt:file");
    want["d3/new.txt:file"] = repo.HashText("new\n");
    fs::remove(cache_file);
    for (int run = 0; run < 2; ++run) {  // cold, then from the cache
      auto r = GenerateContextHash(base::Context::Background(), root, MakeOptions());
      ASSERT_TRUE(r) << shape << ": " << r.error().message();
      ASSERT_TRUE(r->save.Wait(std::chrono::seconds(10)));
      EXPECT_EQ(r->hashes.ToMap(), want) << shape << " run " << run;
    }
  };
  const std::string worktree = home.str() + "/linked";
  repo.Git({"worktree", "add", "-q", "-b", "linked", worktree});
  ASSERT_FALSE(fs::is_directory(worktree + "/.git"));
  expect(worktree, "linked worktree");
  repo.Git({"update-index", "--split-index"});
  ASSERT_LT(fs::file_size(repo.root() + "/.git/index") / 62, 700u);
  expect(repo.root(), "split index");
}

// The index sorts paths, but a path that is a prefix of the next one puts their keys the other
// way round ("a:file" after "a-b:file"); the result must still come in key order, cold and from
// the cache.
TEST_F(Hashing, KeysOfPathsThatArePrefixesComeInKeyOrder) {
  const std::string paths[] = {"a", "a-b", "a.x", "a+b", "a:", "b.src", "b.src0", "b.src@z"};
  CountingStrategy counting;
  strategy = &counting;
  for (const std::string& p : paths) repo.Write(p, "text of " + p + "\n");
  repo.CommitAll();
  repo.Write("a.untracked", "new\n");
  SymbolHashMap want;
  for (const std::string& p : paths) {
    if (p == "b.src") {
      want[p + ":all"] = base::hash::Sha1Hex("text of " + p + "\n");
    } else {
      want[p + ":file"] = repo.HashFile(p);
    }
  }
  want["a.untracked:file"] = repo.HashFile("a.untracked");
  for (int run = 0; run < 2; ++run) {
    auto r = GenerateContextHash(base::Context::Background(), repo.root(), MakeOptions());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->save.Wait(std::chrono::seconds(10)));
    std::vector<std::string> keys;
    r->hashes.ForEach([&](std::string_view k, std::string_view) { keys.emplace_back(k); });
    std::vector<std::string> want_keys;
    for (const auto& [k, v] : want) want_keys.push_back(k);
    EXPECT_EQ(keys, want_keys) << "run " << run;
    EXPECT_EQ(r->hashes.size(), want.size());
    EXPECT_EQ(r->hashes.ToMap(), want) << "run " << run;
  }
  EXPECT_EQ(counting.calls.load(), 1);  // the second run took everything from the cache
}

// The changed files are listed before the index, and the untracked ones before the modified
// ones: joined with the cached entries, every key must still come once and in key order, and
// the result must be the one of a run that hashes everything afresh.
TEST_F(Hashing, ChangedAndUntrackedFilesJoinTheCachedOnesInKeyOrder) {
  CountingStrategy counting;
  strategy = &counting;
  for (const char* dir : {"a", "c", "e"}) {
    for (int i = 0; i < 4; ++i) {
      repo.Write(std::string(dir) + "/f" + std::to_string(i) + ".src", dir + std::to_string(i));
      repo.Write(std::string(dir) + "/t" + std::to_string(i) + ".txt", dir + std::to_string(i));
    }
  }
  repo.CommitAll();
  Hash();
  ASSERT_EQ(counting.calls, 12);

  // Modified files in every directory, untracked ones between and inside them, of both kinds.
  const std::string changed[] = {"a/f1.src", "a/t3.txt", "c/f0.src", "e/t2.txt", "e/f3.src"};
  for (const std::string& p : changed) SetMtime(repo.Write(p, "new " + p), 1650000000);
  const std::string untracked[] = {"b/n.src", "b/n.txt", "c/f0.src0", "c/g.src", "d.txt", "f.src"};
  for (const std::string& p : untracked) repo.Write(p, "untracked " + p);
  now += 10;
  const auto joined = HashPairsInOrder();
  EXPECT_EQ(counting.calls, 12 + 3 + 3);  // only the changed and the new sources
  for (size_t i = 1; i < joined.size(); ++i) {
    EXPECT_LT(joined[i - 1].first, joined[i].first) << i;
  }
  EXPECT_EQ(joined.size(), 24u + 6u);
  SymbolHashMap map(joined.begin(), joined.end());
  EXPECT_EQ(map.at("c/f0.src:all"), base::hash::Sha1Hex("new c/f0.src"));
  EXPECT_EQ(map.at("c/f0.src0:file"), repo.HashText("untracked c/f0.src0"));
  EXPECT_EQ(map.at("a/t3.txt:file"), repo.HashText("new a/t3.txt"));
  EXPECT_EQ(map.at("e/f2.src:all"), base::hash::Sha1Hex("e2"));

  // The file written from the early guess is the document of the cache it holds.
  auto loaded = LoadCacheFile(cache_file);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(base::json::Encode(*loaded), CacheText());
  EXPECT_EQ(loaded->Entries.size(), 24u + 6u);
  // The cache now holds the new files too: a run from it, and one without it, agree.
  EXPECT_EQ(HashPairsInOrder(), joined);
  EXPECT_EQ(counting.calls, 18);
  std::filesystem::remove(cache_file);
  EXPECT_EQ(HashPairsInOrder(), joined);
  EXPECT_EQ(counting.calls, 18 + 3 * 4 + 3);
}

// A tracked source that misses the cache is parsed while git still lists the changes; whether
// the listing then names it (modified) or not (only touched), it is parsed once, and the result
// is a cold run's.
TEST_F(Hashing, TrackedSourcesThatMissTheCacheAreParsedOnceWhetherChangedOrNot) {
  CountingStrategy counting;
  strategy = &counting;
  for (const char* name : {"a/x.src", "a/y.src", "b/z.src"}) repo.Write(name, name);
  repo.CommitAll();
  Hash();
  ASSERT_EQ(counting.calls, 3);
  SetMtime(repo.root() + "/a/x.src", 1650000000);  // touched, content as committed
  SetMtime(repo.Write("a/y.src", "new a/y.src"), 1650000000);
  repo.Write("b/new.src", "b/new.src");
  now += 10;
  const auto warm = HashPairsInOrder();
  EXPECT_EQ(counting.calls, 3 + 3);
  SymbolHashMap map(warm.begin(), warm.end());
  EXPECT_EQ(map.at("a/x.src:all"), base::hash::Sha1Hex("a/x.src"));
  EXPECT_EQ(map.at("a/y.src:all"), base::hash::Sha1Hex("new a/y.src"));
  EXPECT_EQ(map.at("b/new.src:all"), base::hash::Sha1Hex("b/new.src"));
  std::filesystem::remove(cache_file);
  EXPECT_EQ(HashPairsInOrder(), warm);
}

// Other files that miss the cache are hashed by git before it has listed the changes; only those
// that it then names (modified, untracked) take that id, and each is hashed once. A file that is
// only touched keeps the index's id, as if it had never been hashed.
TEST_F(Hashing, FilesHashedBeforeTheChangesAreListedCountOnlyWhenChanged) {
  for (const char* name : {"a/touched.txt", "a/modified.txt", "b/kept.txt"}) {
    repo.Write(name, std::string(name) + "\n");
  }
  repo.CommitAll();
  Hash();
  SetMtime(repo.root() + "/a/touched.txt", 1650000000);
  SetMtime(repo.Write("a/modified.txt", "new\n"), 1650000000);
  repo.Write("c/new.txt", "untracked\n");
  now += 10;
  log::Setup(log::kLevelDebug);
  testing::CapturedOutput captured;
  const SymbolHashMap got = Hash();
  log::ResetForTesting();
  EXPECT_EQ(got, (SymbolHashMap{{"a/touched.txt:file", repo.HashText("a/touched.txt\n")},
                                {"a/modified.txt:file", repo.HashText("new\n")},
                                {"b/kept.txt:file", repo.HashText("b/kept.txt\n")},
                                {"c/new.txt:file", repo.HashText("untracked\n")}}));
  const std::string out = captured.out();
  for (const char* name : {"a/modified.txt", "c/new.txt"}) {
    const std::string line = "Running git hash-object '" + repo.root() + "/" + name + "'\n";
    const size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
  }
  EXPECT_EQ(out.find("a/touched.txt'"), std::string::npos) << out;
  // The cache now holds what a cold run finds.
  const SymbolHashMap warm = Hash();
  std::filesystem::remove(cache_file);
  EXPECT_EQ(Hash(), warm);
  EXPECT_EQ(warm, got);
}

TEST_F(Hashing, ConflictedPathHasOneKeyFromTheWorkingTree) {
  repo.Write("c.txt", "base\n");
  repo.CommitAll();
  repo.Git({"checkout", "-q", "-b", "other"});
  repo.Write("c.txt", "theirs\n");
  repo.CommitAll();
  repo.Git({"checkout", "-q", "main"});
  repo.Write("c.txt", "ours\n");
  repo.CommitAll();
  base::proc::Options o;
  o.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "merge", "-q", "other"};
  o.dir = repo.root();
  auto merge = base::proc::Run(base::Context::Background(), o);
  ASSERT_TRUE(merge && !merge->Success());  // the conflict
  ASSERT_EQ(base::Split(std::string(base::TrimSpace(repo.Git({"ls-files", "-s"}))), '\n').size(),
            3u);
  EXPECT_EQ(Hash(), (SymbolHashMap{{"c.txt:file", repo.HashFile("c.txt")}}));
}

TEST(HashCacheFile, DocumentsOfAnotherShapeReadAsTheDecoderReadsThem) {
  testing::TempDir dir;
  const std::string file = dir.str() + "/c.json.gz";
  const std::string docs[] = {
      // As written, with escapes, non-ASCII text and white space.
      "{\"entries\":{\"\\u003cx\\u003e \\\"q\\\" caf\u00e9\":{\"mtime\":-1,\"last_seen\":2,"
      "\"hashes\":{\"k\\u0026\":\"v\\n\",\"z\":\"\"}}}}\n",
      " { \"entries\" : { \"a\" : { \"mtime\" : 1 , \"last_seen\" : 2 , \"hashes\" : { } } } } ",
      // Out of order, repeated, other field order or case, unknown and null members.
      "{\"entries\":{\"b\":{\"mtime\":1,\"last_seen\":2,\"hashes\":{}},\"a\":{\"mtime\":3,"
      "\"last_seen\":4,\"hashes\":{}}}}",
      "{\"entries\":{\"a\":{\"mtime\":1,\"last_seen\":2,\"hashes\":{\"x\":\"1\"}},\"a\":{\"mtime\":"
      "5,"
      "\"last_seen\":6,\"hashes\":{\"y\":\"2\"}}}}",
      "{\"entries\":{\"a\":{\"last_seen\":2,\"mtime\":1,\"hashes\":{\"b\":\"1\",\"a\":\"2\",\"b\":"
      "\"3\"}}}}",
      "{\"entries\":{\"a\":{\"MTime\":7,\"Last_Seen\":8,\"extra\":[1,{}],\"hashes\":{\"k\":\"1\"}}}"
      "}",
      "{\"entries\":{\"a\":{\"mtime\":1,\"last_seen\":null,\"hashes\":null}}}",
      "{\"other\":1,\"entries\":{\"a\":{\"mtime\":1,\"last_seen\":2,\"hashes\":{}}},\"Entries\":{}"
      "}",
      // Text the decoder mends: invalid UTF-8 and a lone surrogate.
      "{\"entries\":{\"a\xff\":{\"mtime\":1,\"last_seen\":2,\"hashes\":{\"\\ud800\":\"1\"}}}}",
      // Values the decoder refuses.
      "{\"entries\":{\"a\":{\"mtime\":1.0,\"last_seen\":2,\"hashes\":{}}}}",
      "{\"entries\":{\"a\":{\"mtime\":1e3,\"last_seen\":2,\"hashes\":{}}}}",
      "{\"entries\":{\"a\":{\"mtime\":9223372036854775808,\"last_seen\":2,\"hashes\":{}}}}",
      "{\"entries\":{\"a\":{\"mtime\":1,\"last_seen\":2,\"hashes\":{\"k\":1}}}}",
      "{\"entries\":{\"a\":{\"mtime\":1,\"last_seen\":2,\"hashes\":{}}}} {}",
  };
  for (const std::string& doc : docs) {
    ASSERT_TRUE(base::fs::WriteFile(file, base::gzip::Compress(doc)));
    auto got = LoadCacheFile(file);
    // The reference: the whole document decoded into a cache.
    HashCache want;
    std::optional<std::string> want_error;
    if (auto parsed = base::json::Parse(doc); !parsed) {
      want_error = parsed.error().message();
    } else if (auto read = want.ReadJSON(*parsed); !read) {
      want_error = read.error().message();
    }
    if (want_error) {
      ASSERT_FALSE(got) << doc;
      EXPECT_EQ(got.error().message(), *want_error) << doc;
    } else {
      ASSERT_TRUE(got) << doc << ": " << got.error().message();
      EXPECT_EQ(base::json::Marshal(*got), base::json::Marshal(want)) << doc;
    }
  }
}

// Pieces small enough that a document of a few thousand entries is scanned in several of them
// side by side, as the default size cuts a large repository's cache.
constexpr size_t kTestPieceBytes = size_t{64} << 10;

// A cache large enough that its document is read in pieces of kTestPieceBytes on several
// threads, and that Save writes it as several gzip members.
HashCache LargeCache(std::string_view suffix) {
  HashCache cache;
  for (int i = 0; i < 4000; ++i) {
    const std::string path =
        "src/m" + std::to_string(i % 97) + "/F" + std::to_string(i) + ".java" + std::string(suffix);
    CacheEntry& e = cache.Entries[path];
    e.ModTime = 1600000000 + i;
    e.LastSeen = 1700000000 - i;
    SymbolHashMap hashes;
    for (const char* key : {":rest", "@<init>:constructor", "@run:method"}) {
      hashes[path + key] = base::hash::Sha1Hex(path + key);
    }
    e.Hashes = HashPairs(std::move(hashes));
  }
  return cache;
}

TEST(HashCacheFile, LargeDocumentsReadAsInOnePiece) {
  testing::TempDir dir;
  const std::string file = dir.str() + "/c.json.gz";
  const struct {
    std::string name, suffix;
    bool swap;  // two entries far down the document out of order
  } cases[] = {
      {"as written", "", false},
      // Each path ends in the text that marks where the entries may be cut.
      {"cut marks inside the paths", "}},", false},
      {"out of order near the end", "", true},
  };
  for (const auto& c : cases) {
    const HashCache want = LargeCache(c.suffix);
    std::string doc = base::json::Marshal(want) + "\n";
    ASSERT_GT(doc.size(), 8 * kTestPieceBytes);
    if (c.swap) {
      auto it = std::prev(want.Entries.end(), 3);
      const std::string a = "\"" + it->first + "\":", b = "\"" + std::next(it)->first + "\":";
      const size_t at = doc.find(a), bt = doc.find(b);
      ASSERT_NE(at, std::string::npos);
      ASSERT_NE(bt, std::string::npos);
      const size_t a_end = doc.find("}},", at) + 3, b_end = doc.find("}},", bt) + 3;
      ASSERT_EQ(a_end, bt);
      doc = doc.substr(0, at) + doc.substr(bt, b_end - bt) + doc.substr(at, a_end - at) +
            doc.substr(b_end);
    }
    ASSERT_TRUE(base::fs::WriteFile(file, base::gzip::Compress(doc)));
    auto got = internal::LoadCacheFile(file, kCacheFileLimit, kTestPieceBytes);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Entries.size(), want.Entries.size()) << c.name;
    EXPECT_TRUE(base::json::Marshal(*got) == base::json::Marshal(want)) << c.name;
  }
  // What Save writes (gzip members compressed side by side) reads back the same.
  HashCache cache = LargeCache("");
  ASSERT_TRUE(cache.Store("zz", 1, {{"zz:file", "1"}}, 2));
  ASSERT_TRUE(cache.Save(file));
  auto got = internal::LoadCacheFile(file, kCacheFileLimit, kTestPieceBytes);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(base::json::Marshal(*got) == base::json::Marshal(cache));
}

TEST(HashCacheFile, NameIsTheDigestOfTheCleanedAbsoluteRoot) {
  testing::TempDir dir;
  testing::ScopedEnv env("HOME", dir.str());
  const std::string root = dir.str() + "/repo";
  const std::string want =
      dir.str() + "/.ymr/hashcache-" + base::hash::Sha256Hex(root).substr(0, 16) + ".json.gz";
  EXPECT_EQ(*CacheFilePath(root), want);
  EXPECT_EQ(*CacheFilePath(root + "/sub/../"), want);
  env.Set("HOME", "");
  EXPECT_EQ(CacheFilePath(root).error().message(), "$HOME is not defined");
}

// The members of a stream of sized members (the length at bytes 16 to 19 of each header).
size_t SizedMembers(std::string_view gz) {
  size_t n = 0;
  while (gz.size() >= 20) {
    const auto* p = reinterpret_cast<const unsigned char*>(gz.data() + 16);
    const size_t size = p[0] | p[1] << 8 | p[2] << 16 | size_t{p[3]} << 24;
    if (size == 0 || size > gz.size()) return 0;
    gz.remove_prefix(size);
    ++n;
  }
  return gz.empty() ? n : 0;
}

// A run that changes some entries writes the early guess again only where they lie; the file
// must still be exactly the document of the final cache, whatever the edits.
TEST(HashCacheGuess, PatchedGuessIsTheDocumentOfTheFinalCache) {
  constexpr int64_t kNow = 1700000000;
  struct Case {
    const char* name;
    // Edits the loaded cache as a run would and returns the paths it stored or dropped.
    std::function<std::vector<std::string>(HashCache&)> edit;
    bool patched;  // written from the guess, not saved whole
  };
  auto use_all = [](HashCache& c, std::string_view except = "") {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : c.Entries) {
      if (path != except) paths.push_back(path);
    }
    for (const std::string& path : paths) {
      ASSERT_NE(c.Lookup(path, c.Entries.at(path).ModTime, kNow), nullptr);
    }
  };
  const Case cases[] = {
      {"every entry used",
       [&](HashCache& c) {
         use_all(c);
         return std::vector<std::string>{};
       },
       true},
      {"one replaced, one dropped, three new",
       [&](HashCache& c) {
         use_all(c);
         c.Store("p050.src", 7, {{"p050.src:all", "new"}}, kNow + 1);
         EXPECT_EQ(c.Lookup("p020.src", 8, kNow), nullptr);
         c.Store("a.first", 9, {{"a.first:file", "f"}}, kNow);
         c.Store("p050.src0", 9, {{"p050.src0:file", "g"}}, kNow);
         c.Store("z.last", 9, {{"z.last:file", "h"}}, kNow);
         return std::vector<std::string>{"p050.src", "p020.src", "a.first", "p050.src0", "z.last"};
       },
       true},
      {"an entry not used keeps its second",
       [&](HashCache& c) {
         use_all(c, "p030.src");
         return std::vector<std::string>{};
       },
       true},
      {"the first and the last dropped",
       [&](HashCache& c) {
         use_all(c);
         EXPECT_EQ(c.Lookup("p000.src", std::nullopt, kNow), nullptr);
         EXPECT_EQ(c.Lookup("q\"quoted\n", std::nullopt, kNow), nullptr);
         return std::vector<std::string>{"p000.src", "q\"quoted\n"};
       },
       false},  // their members are left empty
      {"every entry dropped",
       [&](HashCache& c) {
         std::vector<std::string> paths;
         for (const auto& [path, entry] : c.Entries) paths.push_back(path);
         for (const std::string& path : paths) EXPECT_EQ(c.Lookup(path, 1, kNow), nullptr);
         return paths;
       },
       false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string file = dir.str() + "/cache.json.gz";
    auto cache = std::make_shared<HashCache>();
    for (int i = 0; i < 100; ++i) {
      char path[16];
      std::snprintf(path, sizeof path, "p%03d.src", i);
      cache->Entries[path] =
          CacheEntry{1600000000 + i, 1690000000,
                     HashPairs(SymbolHashMap{{std::string(path) + ":all", "h" + std::to_string(i)},
                                             {std::string(path) + "@m:method", "m"}})};
    }
    cache->Entries["q\"quoted\n"] =
        CacheEntry{5, 1690000000, HashPairs(SymbolHashMap{{"q:file", "x"}})};
    // Members of about three entries each.
    auto early = internal::EarlySave::Start(cache, file, kNow, 150);
    ASSERT_NE(early, nullptr);
    early->WaitRead();
    std::vector<std::string> edited = c.edit(*cache);
    CacheSave save = early->Finish(internal::EarlySave::Verdict::patch, std::move(edited));
    ASSERT_TRUE(save.Wait(std::chrono::seconds(10))) << c.name;
    auto gz = base::fs::ReadFile(file);
    ASSERT_TRUE(gz) << c.name;
    auto text = base::gzip::Decompress(*gz);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, base::json::Encode(*cache)) << c.name;
    EXPECT_EQ(SizedMembers(*gz) > 10, c.patched) << c.name << ": " << SizedMembers(*gz);
  }
}

TEST(HashCacheGuess, PatchOfAnUntouchedCacheWritesNothing) {
  testing::TempDir dir;
  const std::string file = dir.str() + "/cache.json.gz";
  auto cache = std::make_shared<HashCache>();
  cache->Entries["a"] = CacheEntry{1, 2, HashPairs(SymbolHashMap{{"a:file", "x"}})};
  auto early = internal::EarlySave::Start(cache, file, 3, 150);
  ASSERT_NE(early, nullptr);
  CacheSave save = early->Finish(internal::EarlySave::Verdict::patch, {"a"});
  ASSERT_TRUE(save.Wait(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(file));
}

TEST(HashCacheFile, MissingFileIsAnEmptyCleanCache) {
  testing::TempDir dir;
  auto c = LoadCacheFile(dir.str() + "/none.json.gz");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Entries.empty());
  EXPECT_FALSE(c->dirty());
}

TEST(StageListing, KeepsWholePathsAndSkipsShortRecords) {
  using internal::ParseStage;
  const std::string listing = std::string("100644 abc 0\tsp ace/a\tb.txt\0", 29) +
                              std::string("bogus\0", 6) + std::string("100644 def\tx\0", 13);
  const auto entries = ParseStage(listing);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mode, "100644");
  EXPECT_EQ(entries[0].object_id, "abc");
  EXPECT_EQ(entries[0].path, "sp ace/a\tb.txt");
}

TEST(StageListing, PathsWithLineBreaksAreQuotedForTheBatch) {
  EXPECT_EQ(internal::StdinPathLine("/r/a b"), "/r/a b");
  EXPECT_EQ(internal::StdinPathLine("/r/a\nb\\\"\r"), "\"/r/a\\nb\\\\\\\"\\r\"");
}

TEST(KeyOrder, RunsAreMergedOrSortedPairByPair) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::vector<Pairs> runs;
    Pairs want;
    bool copied;  // the pairs had to be sorted one by one
  };
  const Case cases[] = {
      {"in order",
       {{{"a:file", "1"}}, {{"b:file", "2"}, {"b@m:method", "3"}}},
       {{"a:file", "1"}, {"b:file", "2"}, {"b@m:method", "3"}},
       false},
      {"untracked, modified, index",
       {{{"d:file", "1"}},
        {{"f:file", "2"}},
        {{"b:file", "3"}},
        {{"e:file", "4"}},
        {{"a:file", "5"}},
        {{"c:file", "6"}},
        {{"g:file", "7"}}},
       {{"a:file", "5"},
        {"b:file", "3"},
        {"c:file", "6"},
        {"d:file", "1"},
        {"e:file", "4"},
        {"f:file", "2"},
        {"g:file", "7"}},
       false},
      {"more sequences than a scan of their heads serves",
       {{{"l:file", "1"}},
        {{"k:file", "2"}},
        {{"j:file", "3"}},
        {{"i:file", "4"}},
        {{"h:file", "5"}, {"h@m:method", "6"}},
        {{"g:file", "7"}},
        {{"f:file", "8"}},
        {{"e:file", "9"}},
        {{"d:file", "10"}},
        {{"c:file", "11"}},
        {{"b:file", "12"}},
        {{"a:file", "13"}, {"a@x:method", "14"}},
        {{"m:file", "15"}}},
       {{"a:file", "13"},
        {"a@x:method", "14"},
        {"b:file", "12"},
        {"c:file", "11"},
        {"d:file", "10"},
        {"e:file", "9"},
        {"f:file", "8"},
        {"g:file", "7"},
        {"h:file", "5"},
        {"h@m:method", "6"},
        {"i:file", "4"},
        {"j:file", "3"},
        {"k:file", "2"},
        {"l:file", "1"},
        {"m:file", "15"}},
       false},
      {"many sequences whose keys repeat",
       {{{"f:file", "1"}},
        {{"e:file", "2"}},
        {{"d:file", "3"}},
        {{"c:file", "4"}},
        {{"b:file", "5"}},
        {{"a:file", "6"}},
        {{"f:file", "7"}},
        {{"e:file", "8"}},
        {{"d:file", "9"}},
        {{"c:file", "10"}}},
       {{"a:file", "6"},
        {"b:file", "5"},
        {"c:file", "10"},
        {"d:file", "9"},
        {"e:file", "8"},
        {"f:file", "7"}},
       true},
      {"a path before its longer name",
       {{{"a.src:rest", "1"}, {"a.src@m:method", "2"}}, {{"a.src0:file", "3"}}},
       {{"a.src0:file", "3"}, {"a.src:rest", "1"}, {"a.src@m:method", "2"}},
       false},
      {"keys that interleave",
       {{{"a@a:method", "1"}, {"a@c:method", "2"}}, {{"a@b:file", "3"}}},
       {{"a@a:method", "1"}, {"a@b:file", "3"}, {"a@c:method", "2"}},
       true},
      {"a repeated key keeps the last",
       {{{"k:file", "1"}}, {{"j:file", "2"}}, {{"k:file", "3"}}},
       {{"j:file", "2"}, {"k:file", "3"}},
       true},
  };
  for (const Case& c : cases) {
    std::vector<HashPairs> owned;
    owned.reserve(c.runs.size());
    std::vector<std::span<const HashPairs::Pair>> runs;
    for (const Pairs& run : c.runs) {
      const HashPairs& pairs = owned.emplace_back(SymbolHashMap(run.begin(), run.end()));
      runs.emplace_back(pairs.begin(), pairs.size());
    }
    std::vector<HashPairs::Pair> sorted;
    Pairs got;
    for (const auto run : internal::InKeyOrder(runs, sorted)) {
      for (const auto& [k, v] : run) got.emplace_back(k, v);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(!sorted.empty(), c.copied) << c.name;
  }
}

TEST_F(Hashing, NamesWithLineBreaksAreHashedInTheBatch) {
  repo.Write("line\nbreak.txt", "x");
  repo.Write("carriage\r", "y");
  EXPECT_EQ(Hash(), (SymbolHashMap{{"line\nbreak.txt:file", repo.HashText("x")},
                                   {"carriage\r:file", repo.HashText("y")}}));
}

// A strategy that calls `on_call` first and then, when slow, takes a while over every file.
class HookStrategy : public Strategy {
 public:
  mutable std::atomic<int> calls{0};
  std::function<void()> on_call = [] {};
  bool slow = false;
  base::Result<SymbolHashMap> ExtractHashes(std::string_view path,
                                            std::string_view) const override {
    ++calls;
    on_call();
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return SymbolHashMap{{std::string(path) + ":all", "x"}};
  }
  std::string GetName() const override { return "hook"; }
  std::string TypeName() const override { return "*hashing.HookStrategy"; }
};

// The files of a directory whose names end in ".tmp".
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tmp")) found.push_back(e.path().string());
  }
  return found;
}

TEST_F(Hashing, CancelledRunStopsPromptlyAndLeavesTheOldCacheAsItWas) {
  HookStrategy hook;
  strategy = &hook;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) repo.Write("f" + std::to_string(i) + ".src", "x");
  repo.CommitAll();
  Hash();
  ASSERT_EQ(hook.calls, kFiles);
  const std::string old_cache = *base::fs::ReadFile(cache_file);
  testing::TempDir fake_bin;
  fake_bin.Write("git", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(fake_bin.path() / "git", fs::perms::owner_all);

  enum class Where { listing, strategies };
  for (const Where where : {Where::listing, Where::strategies}) {
    SCOPED_TRACE(where == Where::listing ? "listing" : "strategies");
    now += 60;  // a save of this run would differ from the old file in every last_seen
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    hook.calls = 0;
    std::optional<testing::ScopedEnv> path;
    std::thread canceller;
    if (where == Where::listing) {
      // git hangs: only killing it ends the listing. The cache, unchanged, is being guessed.
      path.emplace("PATH", fake_bin.str() + ":" + std::getenv("PATH"));
      canceller = std::thread([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel();
      });
    } else {
      // Every file misses the cache; at 50 ms a file the strategies alone take 7.5 s.
      for (int i = 0; i < kFiles; ++i) {
        SetMtime(repo.root() + "/f" + std::to_string(i) + ".src", 1600000000 + i);
      }
      hook.slow = true;
      hook.on_call = [&cancel] { cancel(); };
    }
    Options o = MakeOptions();
    o.workers = 2;
    const auto start = std::chrono::steady_clock::now();
    auto r = GenerateContextHash(ctx, repo.root(), o);
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    hook.on_call = [] {};
    hook.slow = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context canceled");
    EXPECT_TRUE(r.error().Is(base::ErrorKind::cancelled));
    // Each worker finishes the file it holds and takes no other.
    EXPECT_LE(hook.calls, 2);
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(*base::fs::ReadFile(cache_file), old_cache);
    EXPECT_EQ(TempFiles(home.str() + "/.ymr"), std::vector<std::string>{});
  }
}

TEST_F(Hashing, AStrategyThatThrowsFailsTheRun) {
  HookStrategy hook;
  hook.on_call = [] { throw std::runtime_error("parser blew up"); };
  strategy = &hook;
  repo.Write("a.src", "a");
  repo.Write("b.txt", "b");
  repo.CommitAll();
  auto r = GenerateContextHash(base::Context::Background(), repo.root(), MakeOptions());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hash-strategy: parser blew up");
}

TEST_F(Hashing, JavaSourceAboveTheParserLimitGetsItsFileKey) {
  // Valid Java all the way, so only the size can make the strategy give up.
  std::string big = "class Big {\n";
  while (big.size() < (size_t{9} << 20) - 64) big += "  int f" + std::to_string(big.size()) + ";\n";
  big.append((size_t{9} << 20) - 2 - big.size(), ' ');
  big += "}\n";
  ASSERT_EQ(big.size(), size_t{9} << 20);
  repo.Write("gen/Big.java", big);
  repo.Write("Small.java", "class Small {}\n");
  repo.CommitAll();
  testing::CapturedOutput captured;
  const SymbolHashMap got = Hash();
  EXPECT_EQ(got, (SymbolHashMap{{"gen/Big.java:file", repo.HashFile("gen/Big.java")},
                                {"Small.java:rest", base::hash::Sha1Hex("class Small {}\n")}}));
  EXPECT_EQ(captured.err(),
            "Strategy failed for gen/Big.java (invalid file?), falling back to git hash: file is "
            "9437184 bytes, larger than the 8388608 the Java parser takes\n");
  // At the limit the file is still parsed.
  JavaHashingStrategy java;
  EXPECT_TRUE(java.HashSource("At.java", std::string(kMaxParseBytes, ' ')));
  EXPECT_FALSE(java.HashSource("Over.java", std::string(kMaxParseBytes + 1, ' ')));
}

// A gzip stream of `size` zero bytes, made a piece at a time.
std::string ZerosGzip(size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  size_t left = size;
  int rc = Z_OK;
  do {
    const size_t n = std::min(left, zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  } while (left > 0);
  EXPECT_EQ(rc, Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

TEST_F(Hashing, CacheFileThatIsNoBoundedRegularFileIsReplaced) {
  repo.Write("a.txt", "a");
  repo.CommitAll();
  const std::string id = repo.HashFile("a.txt");
  base::fs::MkdirAll(base::fs::Dir(cache_file));
  const std::string bomb = home.str() + "/bomb.gz";
  // 64 MiB of zeros in about 64 KiB, read with a bound of 16 MiB.
  const std::string bomb_bytes = ZerosGzip(size_t{64} << 20);
  ASSERT_TRUE(base::fs::WriteFile(bomb, bomb_bytes));
  const struct {
    std::string name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(cache_file.c_str(), 0600), 0); },
       cache_file + " is not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", cache_file); },
       "open " + cache_file + ": too many levels of symbolic links"},
      {"link to a regular file", [&] { fs::create_symlink(bomb, cache_file); },
       "open " + cache_file + ": too many levels of symbolic links"},
      {"gzip bomb", [&] { fs::copy_file(bomb, cache_file); },
       "gzip: the data is larger than 16777216 bytes"},
      {"large file",
       [&] { ASSERT_TRUE(base::fs::WriteFile(cache_file, std::string((16 << 20) + 1, 'x'))); },
       cache_file + " is 16777217 bytes, more than the 16777216 a cache may hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cache_file);
    c.make();
    testing::CapturedOutput captured;
    Options o = MakeOptions();
    o.cache_file_limit = 16 << 20;
    auto r = GenerateContextHash(base::Context::Background(), repo.root(), o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->save.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(r->hashes.ToMap(), (SymbolHashMap{{"a.txt:file", id}}));
    EXPECT_EQ(captured.out(),
              "Not using hash cache (is it the first time running ymr for this repository?): " +
                  c.reason + "\n");
    // The save put a regular file in its place; a link's target is untouched.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache_file)));
    EXPECT_NE(CacheText().find("\"a.txt:file\":\"" + id + "\""), std::string::npos);
  }
  EXPECT_EQ(*base::fs::ReadFile(bomb), bomb_bytes);
}

// The save renames its file into place without waiting for the disk, so a crash soon after can
// leave the cache empty, cut short anywhere, or with a tail the disk never got (zeros). Each is
// refused as a whole, never read in part; the run starts empty and puts a whole file back.
TEST_F(Hashing, CacheThatACrashCutShortIsRefusedAndReplaced) {
  repo.Write("a.txt", "a");
  repo.CommitAll();
  const std::string id = repo.HashFile("a.txt");
  HashCache large = LargeCache("");
  ASSERT_TRUE(large.Store("a.txt", 1, {{"a.txt:file", "stale"}}, 2));
  ASSERT_TRUE(large.Save(cache_file));
  const std::string saved = *base::fs::ReadFile(cache_file);
  // The second member's start: the first names its own length in its header.
  const size_t second = static_cast<unsigned char>(saved[16]) |
                        static_cast<unsigned char>(saved[17]) << 8 |
                        static_cast<unsigned char>(saved[18]) << 16;
  ASSERT_LT(second + 100, saved.size());
  std::string zero_tail = saved;
  std::fill(zero_tail.begin() + static_cast<std::ptrdiff_t>(second), zero_tail.end(), '\0');
  const struct {
    std::string name, content, reason;
  } cases[] = {
      {"empty", "", "EOF"},
      {"inside a member", saved.substr(0, second + 100), "unexpected EOF"},
      {"at a member's end", saved.substr(0, second), "unexpected end of JSON input"},
      {"zeros after the first member", zero_tail, "gzip: invalid header"},
      {"inside the last trailer", saved.substr(0, saved.size() - 3), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCacheRefused(c.content, c.reason, {{"a.txt:file", id}});
    auto reread = LoadCacheFile(cache_file);
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(reread->Entries.size(), 1u);
    EXPECT_EQ(TempFiles(base::fs::Dir(cache_file)), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zorv::ymr::hashing
