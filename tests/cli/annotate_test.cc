// `zorv annotate` run as a pipeline step runs it: the built binary with an explicit environment
// in a fresh directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/testing.h"

namespace zorv {
namespace {

using testing::ProcessResult;
using testing::ReadFile;
using testing::RunZorv;
using testing::TempDir;

using Env = std::map<std::string, std::string>;

// Puts "annotate" in front of the case's flags; the vector is taken by value, so the caller's list
// is unchanged.
std::vector<std::string> Args(std::vector<std::string> words) {
  words.insert(words.begin(), "annotate");
  return words;
}

// With KORVANE_ANNOTATIONS_FILE unset, the entry goes to annotations.json in the working
// directory, and flags left out take their defaults: style "info" and priority 3.
TEST(AnnotateCommand, PrintsTheResultAndStoresTheEntry) {
  TempDir dir;
  Env env{{"KORVANE_STEP_ID", "step-1"}, {"KORVANE_ACCOUNT_ID", "acc"}};
  auto r = RunZorv(Args({"--context", "build", "--summary", "ok"}), env, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"context\": \"build\",\n"
            "  \"message\": \"Annotation stored for context 'build' with step ID 'step-1'\",\n"
            "  \"stepid\": \"step-1\"\n"
            "}\n");
  EXPECT_EQ(r.err, "");
  auto parsed = base::json::Parse(ReadFile(dir.path() / "annotations.json"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["accountId"], "acc");
  EXPECT_EQ((*parsed)["annotations"][0]["style"], "info");
  EXPECT_EQ((*parsed)["annotations"][0]["priority"], 3);
}

// Each case trips a different check, and every failure gives status 1, nothing on stdout, "Error:
// " plus the message, then usage.
TEST(AnnotateCommand, ErrorsComeInTheirOrder) {
  TempDir dir;
  // 70000 bytes is over the 65536-byte limit the message names.
  auto big = dir.Write("big.md", std::string(70000, 'x'));
  // A JSON array where an object is expected, so parsing an existing annotations file fails.
  dir.Write("bad.json", "[1]");
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--context", "c", "extra", "words"}, {}, "unexpected arguments: extra words"},
      {{"--context", " ", "--priority", "0"},
       {},
       "validation error: --context is required; --priority must be between 1 and 10"},
      {{"--context", "c", "--summary-file", big.string(), "--summary", "ignored"},
       {},
       "summary file '" + big.string() + "' exceeds 65536 bytes (64KB) with size 70000 bytes"},
      {{"--context", "c"},
       {{"KORVANE_ANNOTATIONS_FILE", dir.str() + "/bad.json"}},
       "annotation failed: invalid annotations file format: json: cannot unmarshal array into "
       "Go value of type annotations.AnnotationsEnvelope"},
  };
  for (const auto& c : cases) {
    auto r = RunZorv(Args(c.args), c.env, dir.str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
  // No failing case creates the default annotations file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "annotations.json"));
}

// A FIFO or a device named as either file must fail at once: a step would otherwise wait for a
// writer that never comes, or read /dev/zero until memory runs out.
TEST(AnnotateCommand, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string fifo = dir.str() + "/pipe";
  // mkfifo returns 0 on success, and the pipe is readable and writable only by its owner.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The lock file sits beside the annotations file: a link keeps it out of /dev.
  const std::string zero = dir.str() + "/zero";
  std::filesystem::create_symlink("/dev/zero", zero);
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--context", "c", "--summary-file", fifo},
       {},
       "failed to read summary file '" + fifo + "': open " + fifo + ": not a regular file"},
      {{"--context", "c", "--summary-file", "/dev/zero"},
       {},
       "failed to read summary file '/dev/zero': open /dev/zero: not a regular file"},
      {{"--context", "c", "--summary", "s"},
       {{"KORVANE_ANNOTATIONS_FILE", fifo}},
       "annotation failed: open " + fifo + ": not a regular file"},
      {{"--context", "c", "--summary", "s"},
       {{"KORVANE_ANNOTATIONS_FILE", zero}},
       "annotation failed: open " + zero + ": not a regular file"},
  };
  // Runs through testing::Run instead of RunZorv to set a 20-second timeout, so a run that blocks
  // on the FIFO or keeps reading /dev/zero fails the test rather than hanging it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testing::RunOptions o;
    // ZORV_BINARY is argv[0], followed by the annotate arguments.
    o.argv = {ZORV_BINARY};
    auto args = Args(c.args);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = c.env;
    o.cwd = dir.str();
    o.timeout_seconds = 20;
    auto r = testing::Run(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "annotations.json"));
}

TEST(AnnotateCommand, LongInlineSummaryIsCutAtBytesAndBrokenTailEscaped) {
  TempDir dir;
  // The cut at 65536 bytes falls after the first byte of a three-byte character.
  std::string summary = std::string(65535, 'a') + "\xe2\x82\xac" + std::string(4000, 'b');
  auto r = RunZorv(Args({"--context", "c", "--summary", summary}), {}, dir.str());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = ReadFile(dir.path() / "annotations.json");
  // The 65535 'a' bytes are kept, the lone lead byte left by the cut is written as the JSON escape
  // for U+FFFD, and the 4000 'b' bytes are dropped.
  std::string want = "\"summary\": \"" + std::string(65535, 'a') + "\\ufffd\",";
  EXPECT_NE(text.find(want), std::string::npos);
  // The file is written without a trailing newline.
  EXPECT_NE(text.back(), '\n');
}

// Sixteen processes annotate the same file at once, in directories that do not exist yet. Every
// context must survive, so each writer has to merge its entry with the others' instead of
// replacing the file.
TEST(AnnotateCommand, ConcurrentWritersKeepEveryEntry) {
  TempDir dir;
  Env env{{"KORVANE_ANNOTATIONS_FILE", dir.str() + "/nested/dir/notes.json"}};
  constexpr int kWriters = 16;
  std::vector<ProcessResult> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // Each thread writes only its own slot, captured by index, so the shared results vector needs
    // no lock.
    threads.emplace_back([&, i] {
      results[i] =
          RunZorv(Args({"--context", "ctx-" + std::to_string(i), "--summary", std::to_string(i)}),
                  env, dir.str());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) ASSERT_EQ(r.status, 0) << r.err;
  auto parsed = base::json::Parse(ReadFile(dir.path() / "nested/dir/notes.json"));
  ASSERT_TRUE(parsed);
  std::set<std::string> contexts;
  // One distinct contextId per writer shows that no entry was lost.
  for (const auto& e : (*parsed)["annotations"]) contexts.insert(e["contextId"]);
  EXPECT_EQ(contexts.size(), static_cast<size_t>(kWriters));
  // Only the file and its lock remain: no temporary file is left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "nested/dir")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace zorv
