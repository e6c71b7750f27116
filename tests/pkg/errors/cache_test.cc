/*
 * Tests the cache that GetOrParseRules keeps for a rules file. An entry is named after
 * ComputePathHash of the rules path and stored as "<hash>.bin" inside the cache directory. Each
 * test builds a Fixture, writes a rules file, calls Get and checks two things: the config or error
 * returned, and the stderr text caught by CapturedOutput. StampOf ties an entry to the file's size
 * and modification time, so tests that rewrite the file pin its mtime with SetMtime to decide
 * whether the entry is still current. The last two tests call EncodeCachedResult and
 * DecodeCachedResult directly, with no file in between.
 */
#include "pkg/errors/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/capture.h"
#include "support/testing.h"

namespace zorv::errors {
namespace {

namespace fs = std::filesystem;
using testing::CapturedOutput;
using testing::TempDir;

// Builds a one-group rules text whose only action sets the category to `category`, so CategoryOf
// can tell which parse, or which planted entry, produced a config.
std::string Rules(const std::string& category) {
  return "version: 1\nruleGroups:\n  - name: g\n"
         "    conditionExpression: {key: errorCode, operand: is, value: 1.5}\n"
         "    actions: [{type: setErrorCategory, value: " +
         category + "}]\n";
}

// Reads the value of the first group's first action; at() throws rather than reading past the end
// if either list is empty.
std::string CategoryOf(const ErrorRulesConfig& c) { return c.ruleGroups.at(0).actions.at(0).value; }

// A rules file and a private cache directory beside it.
struct Fixture {
  TempDir dir;
  std::string rules = (dir.path() / "errors.yaml").string();
  std::string cache = (dir.path() / "cache").string();
  // The path where the cache is expected to write, built from the hash of the rules path exactly
  // as written here, so it only lines up if GetOrParseRules hashes the same text.
  std::string entry = cache + "/" + ComputePathHash(rules) + ".bin";

  base::Result<std::optional<ErrorRulesConfig>> Get() const {
    return GetOrParseRules(rules, cache);
  }
};

// Sets a file's modification time to a fixed second, so that two writes can share one.
void SetMtime(const std::string& path, time_t seconds) {
  // Sets access and modification time to the same whole second with zero nanoseconds, so two
  // writes of equal size are told apart only when the test gives them different seconds.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The key hashes the path text without normalising it: "./errors.yaml" names the same file but
// gets a different key, and therefore a separate entry.
TEST(RulesCache, KeyIsTheSha256OfThePathTextAsGiven) {
  EXPECT_EQ(ComputePathHash("errors.yaml"),
            "f8a0a369e18181ff794afce38506a33124905989fd56311789d0dc00fdd53d1b");
  EXPECT_NE(ComputePathHash("./errors.yaml"), ComputePathHash("errors.yaml"));
}

TEST(RulesCache, SecondRunIsServedFromTheEntry) {
  Fixture f;
  f.dir.Write("errors.yaml", Rules("first"));
  CapturedOutput captured;
  auto r1 = f.Get();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(fs::is_regular_file(f.entry));
  EXPECT_EQ(CategoryOf(**r1), "first");

  // Plant an entry that claims other rules for the file as it stands: a hit must use it
  // without parsing the file.
  auto planted = **r1;
  planted.ruleGroups[0].actions[0].value = "from the cache";
  // The planted record carries the current StampOf of the rules file, so the cache sees it as
  // current and returns its config instead of parsing the file, which still says "first".
  CachedResult record{std::move(planted), "", f.rules, StampOf(f.rules)};
  // The entry is overwritten through the temp directory using the same file name that
  // ComputePathHash gave the rules path.
  f.dir.Write("cache/" + fs::path(f.entry).filename().string(), EncodeCachedResult(record));
  auto r2 = f.Get();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(CategoryOf(**r2), "from the cache");
  EXPECT_EQ(**r2, *record.Config);
  // Neither the first run, which writes the entry, nor the hit may print anything to stderr.
  EXPECT_EQ(captured.err(), "");
}

TEST(RulesCache, ChangedSizeOrMtimeIsParsedAgain) {
  Fixture f;
  f.dir.Write("errors.yaml", Rules("aaaa"));
  // Pins the mtime so that the rewrite below changes only the size: "aaaa" is 4 bytes and "bbbbbb"
  // is 6.
  SetMtime(f.rules, 1000000);
  ASSERT_TRUE(f.Get());

  // Same modification time, other size.
  f.dir.Write("errors.yaml", Rules("bbbbbb"));
  SetMtime(f.rules, 1000000);
  auto r = f.Get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(CategoryOf(**r), "bbbbbb");

  // Same size, other modification time.
  f.dir.Write("errors.yaml", Rules("cccccc"));
  // "cccccc" has the same length as "bbbbbb", so only the new mtime can mark the entry as stale.
  SetMtime(f.rules, 2000000);
  r = f.Get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(CategoryOf(**r), "cccccc");

  // Unchanged since: the entry is used (the stamp matches).
  EXPECT_EQ(CategoryOf(**f.Get()), "cccccc");
}

// A file that fails validation is cached too: the second call returns the stored reason with
// "cached parse error: " in front, without parsing the file again.
TEST(RulesCache, ParseErrorIsCachedUntilTheFileChanges) {
  Fixture f;
  f.dir.Write("errors.yaml", "version: 1\nruleGroups: []\n");
  const std::string reason =
      "failed to parse YAML: failed to validate parsed rules: at least one ruleGroup is required";
  auto r1 = f.Get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), reason);
  auto r2 = f.Get();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "cached parse error: " + reason);

  f.dir.Write("errors.yaml", Rules("fixed"));
  // A new mtime makes the stamp differ whatever the new size is, so the cached error is dropped
  // and the fixed file is parsed.
  SetMtime(f.rules, 3000000);
  auto r3 = f.Get();
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_EQ(CategoryOf(**r3), "fixed");
}

TEST(RulesCache, CorruptEntryIsDeletedAndReplaced) {
  Fixture f;
  f.dir.Write("errors.yaml", Rules("x"));
  // Bytes that are not a cache entry: decoding fails, the entry is deleted, the file is parsed and
  // a fresh entry takes its place.
  f.dir.Write("cache/" + fs::path(f.entry).filename().string(), "\x89PNG random bytes\n");
  CapturedOutput captured;
  auto r = f.Get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(captured.err(),
            "cache load failed (will re-parse): cache decode failed (deleted): not a rules cache "
            "entry of this version\n");
  // The entry written in its place decodes.
  auto decoded = DecodeCachedResult(testing::ReadFile(f.entry));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Path, f.rules);
}

TEST(RulesCache, LinkAtTheEntryIsNotFollowed) {
  Fixture f;
  f.dir.Write("errors.yaml", Rules("x"));
  const fs::path victim = f.dir.Write("victim.txt", "keep me");
  fs::create_directories(f.cache);
  ::chmod(f.cache.c_str(), 0755);
  fs::create_symlink(victim, f.entry);
  CapturedOutput captured;
  auto r = f.Get();
  ASSERT_TRUE(r) << r.error().message();
  // Opening the entry refuses to follow the link, so the text carries the too-many-levels error.
  // The cache then falls back to parsing.
  EXPECT_EQ(captured.err(), "cache load failed (will re-parse): failed to open cache file: open " +
                                f.entry + ": too many levels of symbolic links\n");
  // The link target is untouched, and the link itself has been replaced by a regular file holding
  // the new entry.
  EXPECT_EQ(testing::ReadFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(f.entry));
  EXPECT_TRUE(fs::is_regular_file(f.entry));
}

// Every case must still return the parsed config, print why the cache is off and leave no entry
// behind.
TEST(RulesCache, UnsafeDirectoryTurnsTheCacheOff) {
  struct Case {
    std::string name;
    mode_t mode;
    bool other_owner;
    std::string why;
  };
  const Case cases[] = {
      {"world-writable", 0777, false, "is writable by group or others"},
      {"group-writable", 0770, false, "is writable by group or others"},
      {"other owner", 0755, true, "is not owned by the current user"},
  };
  for (const Case& c : cases) {
    // Only root can chown a directory to another owner, so that case is skipped when not running
    // as root.
    if (c.other_owner && ::geteuid() != 0) continue;  // only root can give a directory away
    Fixture f;
    f.dir.Write("errors.yaml", Rules("x"));
    fs::create_directories(f.cache);
    ASSERT_EQ(::chmod(f.cache.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(f.cache.c_str(), 65534, 65534), 0);
    }
    CapturedOutput captured;
    auto r = f.Get();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(CategoryOf(**r), "x") << c.name;
    EXPECT_EQ(captured.err(), "cache disabled (unsafe directory): " + f.cache + " " + c.why + "\n")
        << c.name;
    // A cache that is switched off must not write an entry into the unsafe directory.
    EXPECT_FALSE(fs::exists(f.entry)) << c.name;
  }
}

TEST(RulesCache, DirectoryThatCannotBeMadeTurnsTheCacheOff) {
  Fixture f;
  f.dir.Write("errors.yaml", Rules("x"));
  // A regular file sits where the cache directory should go, so creating the directory fails with
  // "not a directory". Parsing still succeeds without a cache.
  f.dir.Write("cache", "a file");
  CapturedOutput captured;
  auto r = f.Get();
  ASSERT_TRUE(r);
  EXPECT_EQ(captured.err(),
            "cache disabled (mkdir failed): mkdir " + f.cache + ": not a directory\n");
}

TEST(RulesCache, EncodingKeepsKindsNilChildrenAndEnabled) {
  ErrorRulesConfig c;
  c.version = "1";
  c.settings.evaluationMode = "firstMatch";
  RuleGroup& g = c.ruleGroups.emplace_back();
  g.name = "g";
  g.enabled = false;
  g.actions.push_back({"setErrorMessage", "m"});
  g.conditionExpression = std::make_unique<ConditionExpression>();
  g.conditionExpression->operator_ = "OR";
  // One leaf per value kind. Each leaf fills every field of YamlValue with a different value, so
  // if decoding took the wrong field for a kind, the configs would no longer compare equal.
  const YamlValue::Kind kinds[] = {YamlValue::Kind::integer, YamlValue::Kind::unsigned_integer,
                                   YamlValue::Kind::floating, YamlValue::Kind::string};
  for (YamlValue::Kind k : kinds) {
    auto leaf = std::make_unique<ConditionExpression>();
    // The string kind goes under stepId and the numeric kinds under errorCode. DecodeCachedResult
    // validates the decoded rules, as the next test shows, so each key needs a value of its
    // matching kind.
    leaf->key = k == YamlValue::Kind::string ? "stepId" : "errorCode";
    leaf->operand = "is";
    YamlValue v;
    v.kind = k;
    v.integer = -7;
    v.unsigned_integer = 18446744073709551615u;
    v.floating = 1.9;
    v.string = "s";
    leaf->value = v;
    g.conditionExpression->conditions.push_back(std::move(leaf));
  }
  CachedResult record;
  record.Config = std::move(c);
  record.Path = "p";
  // A negative field checks that signed values survive the round trip.
  record.Stamp = {true, 12, -3};
  const std::string bytes = EncodeCachedResult(record);
  auto back = DecodeCachedResult(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back->Config, *record.Config);
  EXPECT_EQ(back->Stamp, record.Stamp);

  // Every cut of a valid entry is refused, never misread.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(DecodeCachedResult(std::string_view(bytes).substr(0, n))) << n;
  }
}

TEST(RulesCache, DecodingRefusesDeepNestingAndInvalidRules) {
  // The 8-byte header is copied from the literal as it stands, including its NUL byte, so that
  // decoding gets past the header check and reaches the nested body.
  std::string deep(std::string_view("ZORVRC\0\1", 8));
  // 100000 nested openings must stop at the decoder's depth limit with an error, instead of
  // recursing once per level.
  for (int i = 0; i < 100000; ++i) deep += std::string("\x07\x01\x00\x00\x00", 5);  // [[[...
  auto r = DecodeCachedResult(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "entry nests too deeply");

  CachedResult record;
  // EncodeCachedResult writes this empty config without complaint. Only decoding, which validates,
  // refuses it.
  record.Config.emplace();  // no version, no groups: never written by a parse
  auto invalid = DecodeCachedResult(EncodeCachedResult(record));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "cached rules are invalid: version is required");
}

}  // namespace
}  // namespace zorv::errors
