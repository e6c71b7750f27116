/*
 * Tests the upload command's helpers. ParseIdentifierOwner splits a repository identifier using
 * the account and an optional owner. SignURLRequest must encode to a fixed JSON shape.
 * RedactLocation removes the query and fragment from a location quoted inside error text.
 * ForEachReport runs one task per report index and turns the first failure into the command's
 * error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "base/fmt.h"

#include "pkg/cov/cmd/upload/upload_internal.h"

namespace zorv::cov::cmd::upload::internal {
namespace {

// If the owner occurs in the identifier, the text after it and one "/" becomes the identifier.
// Otherwise the last segment is the identifier, and the account joined with the earlier segments
// is the owner. In "org//repo/" the empty segment after the final slash is the identifier.
TEST(ParseIdentifierOwner, SplitsAPathIdentifierUnderTheAccount) {
  struct Case {
    const char* account;
    const char* owner;
    const char* identifier;
    const char* want_identifier;
    const char* want_owner;
  } cases[] = {
      {"acc", "org", "org/proj/repo", "proj/repo", "org"},  // after the owner, one "/" dropped
      {"acc", "org", "xorgy", "y", "org"},                  // the owner anywhere in the text
      {"acc", "", "org/proj/repo", "repo", "acc/org/proj"},
      {"acc", "other", "org/repo", "repo", "acc/org"},
      {"acc", "", "repo", "repo", "acc"},
      {"acc", "", "org//repo/", "", "acc/org/repo"},  // the owner is a cleaned path
  };
  for (const auto& c : cases) {
    auto [identifier, owner] = ParseIdentifierOwner(c.account, c.owner, c.identifier);
    EXPECT_EQ(identifier, c.want_identifier) << c.identifier;
    EXPECT_EQ(owner, c.want_owner) << c.identifier;
  }
}

// Encode ends with a newline and Marshal does not. A zero build_id and empty pipeline_id,
// merge_base_sha and tags are left out, while base_branch and the other strings always appear.
// version and format appear without being set.
TEST(SignURLRequest, LeavesOutTheEmptyOptionalFieldsButNeverTheBaseBranch) {
  SignURLRequest r;
  r.execution_id = "e";
  EXPECT_EQ(base::json::Encode(r),
            R"({"base_url":"","provider":"","owner":"","identifier":"","commit_id":"","branch":"",)"
            R"("base_branch":"","default_branch":"","execution_id":"e","version":1,)"
            R"("format":"parquet"})"
            "\n");
  r.build_id = 3;
  r.pipeline_id = "p&q";
  r.merge_base_sha = "abc";
  r.tags = {"t"};
  EXPECT_EQ(base::json::Marshal(r),
            R"({"base_url":"","provider":"","owner":"","identifier":"","commit_id":"","branch":"",)"
            R"("base_branch":"","default_branch":"","build_id":3,"pipeline_id":"p\u0026q",)"
            R"("execution_id":"e","merge_base_sha":"abc","tags":["t"],"version":1,)"
            R"("format":"parquet"})");
}

// Each occurrence of the location is replaced by the same location without its query and fragment.
// Text that does not contain the location comes back as it was.
TEST(RedactLocation, ShowsTheLocationWithoutItsQuery) {
  const std::string loc = "http://127.0.0.1:1/bucket/r1?X-Sig=secret&X-Exp=1#f";
  EXPECT_EQ(RedactLocation("all retries failed, last error: Put \"" + loc +
                               "\": dial tcp 127.0.0.1:1: connect: connection refused",
                           loc),
            "all retries failed, last error: Put \"http://127.0.0.1:1/bucket/r1\": dial tcp "
            "127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(RedactLocation("no location here", loc), "no location here");
  // The location is matched as given, even with a blank in it.
  EXPECT_EQ(RedactLocation("Put \"http://h/a b?s=1\": x", "http://h/a b?s=1"),
            "Put \"http://h/a b\": x");
}

// Only a query or fragment is cut. A location with neither stays whole, and empty text stays
// empty.
TEST(RedactLocation, ALocationWithoutQueryOrFragmentStaysWhole) {
  struct Case {
    std::string location, text, want;
  } cases[] = {
      {"http://127.0.0.1:1/blob/e1", "Put \"http://127.0.0.1:1/blob/e1\": refused",
       "Put \"http://127.0.0.1:1/blob/e1\": refused"},
      {"http://h/blob/e1#part", "Put \"http://h/blob/e1#part\": refused",
       "Put \"http://h/blob/e1\": refused"},
      {"http://h/blob/e1", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLocation(c.text, c.location), c.want) << c.location;
}

// A thrown exception becomes an error text prefixed "cov-upload:". The other tasks still run, so
// ran reaches 5.
TEST(ForEachReport, AReportWhoseTaskThrowsFailsTheUploadAndTheOthersStillRun) {
  std::atomic<int> ran{0};
  auto done = ForEachReport(5, 3, [&](size_t i) -> base::Result<void> {
    ++ran;
    if (i == 2) throw std::runtime_error("boom");
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "failed to upload coverage file: cov-upload: boom");
  EXPECT_EQ(ran.load(), 5);
}

TEST(ForEachReport, TheFirstFailedReportIsTheError) {
  // Reports 1 to 3 all fail, and the message names report 1. Any error text is wrapped with
  // "failed to upload coverage file:".
  auto done = ForEachReport(4, 1, [](size_t i) -> base::Result<void> {
    if (i >= 1) return base::Fail(base::Errorf("report %d broke", i));
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "failed to upload coverage file: report 1 broke");
  // When every task succeeds the result is success, and zero reports also counts as success.
  EXPECT_TRUE(ForEachReport(3, 2, [](size_t) -> base::Result<void> { return {}; }));
  EXPECT_TRUE(ForEachReport(0, 2, [](size_t) -> base::Result<void> { return {}; }));
}

}  // namespace
}  // namespace zorv::cov::cmd::upload::internal
