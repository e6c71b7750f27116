/*
 * Tests the annotations CLI. Annotate validates its flags, reads the JSON envelope at the CLI's
 * path, and adds, updates or clears the entry of a normalized context. It then writes the envelope
 * back with a rename, leaving a lock file beside it. Io injects the clock and the rename, so
 * timestamps are exact and a failed rename can be forced. CleanEnv unsets the step identifiers so
 * each test sets only the ones it checks. LoadEnvelope reads the file back for assertions. The
 * internal helpers for context normalization, flag validation and summary reading are tested
 * directly.
 */
#include "pkg/annotations/annotations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::annotations {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;

// The step's identifiers all unset, so each test names the ones it needs.
struct CleanEnv {
  ScopedEnv env{{"KORVANE_ACCOUNT_ID", nullptr},   {"KORVANE_ORG_ID", nullptr},
                {"KORVANE_PROJECT_ID", nullptr},   {"KORVANE_PIPELINE_ID", nullptr},
                {"KORVANE_EXECUTION_ID", nullptr}, {"KORVANE_STAGE_ID", nullptr},
                {"KORVANE_STEP_ID", nullptr}};
};

// Every call to now_ms returns the same ms; rename is left empty, and only the failing-rename test
// fills it.
Io FixedClock(int64_t ms) {
  return Io{.now_ms = [ms] { return ms; }, .rename = {}};
}

TEST(Annotate, FirstCallWritesTheEnvelopeExactly) {
  CleanEnv clean;
  ScopedEnv env{{"KORVANE_ACCOUNT_ID", "acc"},
                {"KORVANE_PROJECT_ID", "proj"},
                {"KORVANE_STAGE_ID", "stage-1"},
                {"KORVANE_STEP_ID", "step-9"}};
  TempDir dir;
  // A directory that does not exist yet is made.
  CLI cli(dir.str() + "/out/notes.json", FixedClock(1700000000123));
  // The context is trimmed, "Warning" is lowercased, the empty mode becomes replace, and the
  // priority of 5 is stored as given.
  auto r = cli.Annotate("  build <status> ", "Warning", "a <b> & c", "", 5);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ReadFile(dir.path() / "out/notes.json"),
            "{\n"
            "  \"accountId\": \"acc\",\n"
            "  \"projectId\": \"proj\",\n"
            "  \"stageExecutionId\": \"stage-1\",\n"
            "  \"annotations\": [\n"
            "    {\n"
            "      \"contextId\": \"build \\u003cstatus\\u003e\",\n"
            "      \"stepId\": \"step-9\",\n"
            "      \"timestamp\": 1700000000123,\n"
            "      \"style\": \"warning\",\n"
            "      \"summary\": \"a \\u003cb\\u003e \\u0026 c\",\n"
            "      \"priority\": 5,\n"
            "      \"mode\": \"replace\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The result reports the normalized context, without the surrounding spaces.
  std::map<std::string, std::string> want{
      {"context", "build <status>"},
      {"message", "Annotation stored for context 'build <status>' with step ID 'step-9'"},
      {"stepid", "step-9"}};
  EXPECT_EQ(*r, want);
}

TEST(Annotate, IdentifiersInTheFileStayAndUnknownKeysAreDropped) {
  CleanEnv clean;
  ScopedEnv env{{"KORVANE_ACCOUNT_ID", "new-acc"}, {"KORVANE_ORG_ID", "org"}};
  TempDir dir;
  // The file holds an old account id, a blank orgId, and unknown keys at both levels.
  auto path = dir.Write("a.json", R"({"accountId":"old-acc","orgId":"  ","extra":1,
    "annotations":[{"contextId":"c","timestamp":1,"style":"info","summary":"s","priority":3,
    "mode":"replace","color":"red"}]})");
  CLI cli(path, FixedClock(2));
  ASSERT_TRUE(cli.Annotate("other", "", "", "replace", 1));
  auto env2 = cli.LoadEnvelope();
  ASSERT_TRUE(env2);
  // A non-blank id already in the file wins over the environment.
  EXPECT_EQ(env2->AccountId, "old-acc");
  EXPECT_EQ(env2->OrgId, "org");  // blank counts as missing
  // The existing entry for c is kept and the new context other is appended after it.
  ASSERT_EQ(env2->Annotations.size(), 2u);
  // An empty style for a new context is stored empty, although it passed as info.
  EXPECT_EQ(env2->Annotations[1].Style, "");
  std::string text = ReadFile(path);
  // Unknown keys are dropped when the file is rewritten.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("color"), std::string::npos);
  // An empty step id is left out of the entry.
  EXPECT_EQ(text.find("stepId"), std::string::npos);
}

struct Call {
  std::string context, style, summary, mode;
  int64_t priority;
};

struct ModeCase {
  std::string name;
  std::vector<Call> calls;
  size_t entries;
  // AnnotationEntry fields in order: ContextId, StepId, Timestamp, Style, Summary, Priority, Mode.
  AnnotationEntry last;  // the entry of the last call's context (Timestamp: the call's index)
};

TEST(Annotate, ModesUpdateTheEntryOfTheirContext) {
  // Both strings are 257 characters long and agree in the first 256.
  const std::string long_a = std::string(256, 'x') + "A";
  const std::string long_b = std::string(256, 'x') + "B";
  // In the append case, "a" then "b" gives "a\nb", with the latest priority and the mode in lower
  // case. Delete of an existing entry keeps the entry but clears its style and summary and sets
  // the priority to 0. " Delete " is trimmed and lowercased.
  const std::vector<ModeCase> cases = {
      {"replace keeps one entry with the new summary",
       {{"c", "info", "one", "replace", 3}, {"c", "error", "two", "replace", 7}},
       1,
       {"c", "", 2, "error", "two", 7, "replace"}},
      {"replace by an empty summary empties it; empty style keeps the old",
       {{"c", "success", "one", "replace", 3}, {"c", "", "", "", 4}},
       1,
       {"c", "", 2, "success", "", 4, "replace"}},
      {"append twice joins with a newline",
       {{"c", "info", "a", "append", 3}, {"c", "", "b", "APPEND", 2}},
       1,
       {"c", "", 2, "info", "a\nb", 2, "append"}},
      {"append of nothing keeps the summary",
       {{"c", "info", "a", "replace", 3}, {"c", "warning", "", "append", 2}},
       1,
       {"c", "", 2, "warning", "a", 2, "append"}},
      {"delete of an existing context clears it",
       {{"c", "error", "gone", "replace", 9}, {"c", "info", "ignored", "delete", 5}},
       1,
       {"c", "", 2, "", "", 0, "delete"}},
      {"delete of an unknown context records an entry",
       {{"c", "info", "x", "replace", 3}, {"d", "warning", "why", " Delete ", 4}},
       2,
       {"d", "", 2, "warning", "why", 4, "delete"}},
      {"contexts that differ after the 256th character share one entry",
       {{long_a, "info", "1", "replace", 3}, {"  " + long_b, "info", "2", "replace", 3}},
       1,
       {std::string(256, 'x'), "", 2, "info", "2", 3, "replace"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanEnv clean;
    TempDir dir;
    int64_t tick = 0;
    // The clock returns tick, which is bumped before each call, so an entry's Timestamp is the
    // 1-based index of the last call that touched it.
    CLI cli(dir.str() + "/a.json", Io{.now_ms = [&tick] { return tick; }, .rename = {}});
    std::map<std::string, std::string> result;
    for (const auto& call : c.calls) {
      ++tick;
      auto r = cli.Annotate(call.context, call.style, call.summary, call.mode, call.priority);
      ASSERT_TRUE(r) << r.error().message();
      result = *r;
    }
    auto env = cli.LoadEnvelope();
    ASSERT_TRUE(env);
    ASSERT_EQ(env->Annotations.size(), c.entries);
    const AnnotationEntry* got = nullptr;
    for (const auto& e : env->Annotations) {
      // If several entries match, the last one is taken.
      if (e.ContextId == c.last.ContextId) got = &e;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Style, c.last.Style);
    EXPECT_EQ(got->Summary, c.last.Summary);
    EXPECT_EQ(got->Priority, c.last.Priority);
    EXPECT_EQ(got->Mode, c.last.Mode);
    EXPECT_EQ(got->Timestamp, c.last.Timestamp);
    EXPECT_EQ(result["context"], c.last.ContextId);
  }
}

TEST(Annotate, StepIdIsReplacedOnlyByANonEmptyOne) {
  CleanEnv clean;
  TempDir dir;
  CLI cli(dir.str() + "/a.json", FixedClock(1));
  {
    ScopedEnv step("KORVANE_STEP_ID", "s1");
    ASSERT_TRUE(cli.Annotate("c", "info", "a", "replace", 3));
  }
  // Without a step id, the entry keeps s1.
  ASSERT_TRUE(cli.Annotate("c", "info", "b", "replace", 3));
  EXPECT_EQ(cli.LoadEnvelope()->Annotations[0].StepId, "s1");
  ScopedEnv step("KORVANE_STEP_ID", "s2");
  // A delete also takes the new step id.
  ASSERT_TRUE(cli.Annotate("c", "info", "b", "delete", 3));
  EXPECT_EQ(cli.LoadEnvelope()->Annotations[0].StepId, "s2");
}

TEST(Annotate, ContextIsCutToCodePoints) {
  // 255 ASCII characters, then three two-byte characters: the cut keeps the first of them.
  std::string context = std::string(255, 'a') + "\xc3\xa9\xc3\xa9\xc3\xa9";
  // 255 ASCII characters plus one two-byte character make 256 code points, so the cut lands
  // between the first and second é.
  EXPECT_EQ(internal::NormalizeContext(context), std::string(255, 'a') + "\xc3\xa9");
  EXPECT_EQ(internal::NormalizeContext(" \t\xe2\x80\x83 abc \n"), "abc");  // Unicode space
  // A broken byte counts as one code point and becomes U+FFFD once the text is cut.
  std::string broken = "\xff" + std::string(300, 'b');
  // The U+FFFD plus 255 b's is 256 code points.
  EXPECT_EQ(internal::NormalizeContext(broken), "\xef\xbf\xbd" + std::string(255, 'b'));
  // At the limit nothing is rewritten, broken bytes included.
  std::string at_limit = "\xff" + std::string(255, 'b');
  EXPECT_EQ(internal::NormalizeContext(at_limit), at_limit);
}

TEST(Annotate, ValidationReportsEveryProblemInOrder) {
  struct Case {
    std::string context, style, mode;
    int64_t priority;
    std::string want;  // "" for valid
  };
  // Style and mode are trimmed and matched without regard to case; empty style and mode are
  // accepted, and 10 is the highest priority.
  const std::vector<Case> cases = {
      {"c", "info", "replace", 3, ""},
      {"c", " Warning ", "APPEND", 1, ""},
      {"c", "", "", 10, ""},
      {"   ", "info", "replace", 3, "--context is required"},
      {"c", "loud", "replace", 3, "--style must be one of: info, success, warning, error"},
      {"c", "info", "merge", 3, "--mode must be one of: append, replace, delete"},
      {"c", "info", "replace", 0, "--priority must be between 1 and 10"},
      {"c", "info", "replace", 11, "--priority must be between 1 and 10"},
      {"", "x", "y", -1,
       "--context is required; --style must be one of: info, success, warning, error; "
       "--mode must be one of: append, replace, delete; --priority must be between 1 and 10"},
  };
  for (const auto& c : cases) {
    auto r = internal::ValidateFlags(c.context, c.style, c.mode, c.priority);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.context << "/" << c.style << "/" << c.mode;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(Annotate, SummaryFileLimitsAndErrors) {
  TempDir dir;
  // 65536 bytes is the largest size accepted; one byte more is rejected.
  auto ok = dir.Write("ok.md", std::string(65536, 'x'));
  auto big = dir.Write("big.md", std::string(65537, 'x'));
  EXPECT_EQ(internal::ReadSummaryFile(ok.string())->size(), 65536u);
  auto r = internal::ReadSummaryFile(big.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "summary file '" + big.string() + "' exceeds 65536 bytes (64KB) with size 65537 bytes");
  std::string missing = dir.str() + "/none.md";
  r = internal::ReadSummaryFile(missing);
  ASSERT_FALSE(r);
  // A missing file fails at stat, and the message wraps the system error.
  EXPECT_EQ(r.error().message(), "failed to stat summary file '" + missing + "': stat " + missing +
                                     ": no such file or directory");
  // A directory passes the stat and fails at read.
  r = internal::ReadSummaryFile(dir.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to read summary file '" + dir.str() + "': read " +
                                     dir.str() + ": is a directory");
}

TEST(Annotate, EmptyFileIsNoAnnotationsAndADamagedOneIsKept) {
  CleanEnv clean;
  TempDir dir;
  auto empty = dir.Write("empty.json", "");
  // An empty file counts as an envelope with no annotations.
  CLI a(empty.string(), FixedClock(1));
  ASSERT_TRUE(a.Annotate("c", "info", "s", "replace", 3));
  EXPECT_EQ(a.LoadEnvelope()->Annotations.size(), 1u);

  auto damaged = dir.Write("damaged.json", "{not json");
  CLI b(damaged.string(), FixedClock(1));
  auto r = b.Annotate("c", "info", "s", "replace", 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().message().starts_with("invalid annotations file format: invalid "
                                      "character"))
      << r.error().message();
  // A file that does not parse is neither overwritten nor truncated.
  EXPECT_EQ(ReadFile(damaged), "{not json");

  // A field of the wrong type fails the load, not only broken syntax.
  auto wrong = dir.Write("wrong.json", R"({"annotations":[{"priority":"high"}]})");
  auto loaded = CLI(wrong.string()).LoadEnvelope();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with(
      "invalid annotations file format: json: cannot unmarshal string"))
      << loaded.error().message();
}

TEST(Annotate, AFailedRenameLeavesTheOldFileAndNoTemporaryFile) {
  CleanEnv clean;
  TempDir dir;
  std::string path = dir.str() + "/a.json";
  ASSERT_TRUE(CLI(path, FixedClock(1)).Annotate("c", "info", "first", "replace", 3));
  std::string before = ReadFile(path);

  // The injected rename always fails with EACCES.
  Io failing{.now_ms = [] { return int64_t{2}; },
             .rename = [](const std::string&, const std::string&) -> base::Result<void> {
               return base::Fail(base::SysError("rename", "x y", EACCES));
             }};
  auto r = CLI(path, failing).Annotate("c", "info", "second", "replace", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to finalize write: rename x y: permission denied");
  // The earlier content survives the failed write.
  EXPECT_EQ(ReadFile(path), before);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Only the file and its lock remain: the lock file persists, and no temporary file is left
  // behind.
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "a.json.lock"}));
}

}  // namespace
}  // namespace zorv::annotations
