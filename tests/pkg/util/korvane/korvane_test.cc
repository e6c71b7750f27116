/*
 * Checks how the QVD client is set up from the step's environment variables: the base64 token
 * decoder, the fields NewQvdClient copies from each variable, and the order and content of what it
 * prints. Each client test starts from a ScopedEnv that unsets every variable in kVariables. It
 * then sets the ones it needs and captures the combined output around the call.
 */
#include "pkg/util/korvane/korvane.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/out.h"
#include "qvd-client/client/client.h"
#include "support/capture.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::util::korvane {
namespace {

// Every variable the client reads. ScopedEnv unsets each one, so no value from the surrounding
// environment leaks into a test.
const char* const kVariables[] = {
    "KORVANE_QVD_SERVICE_ENDPOINT",
    "KORVANE_QVD_SERVICE_TOKEN",
    "KORVANE_ACCOUNT_ID",
    "KORVANE_ORG_ID",
    "KORVANE_PROJECT_ID",
    "KORVANE_PIPELINE_ID",
    "KORVANE_BUILD_ID",
    "KORVANE_STAGE_ID",
    "CI_REPO_LINK",
    "CI_COMMIT_SHA",
    "KORVANE_ADDITIONAL_CERTS_DIR",
    "KORVANE_PARENT_UNIQUE_ID",
};

// Clears the client's variables for the test and puts the old values back afterwards.
class ScopedEnv : public testing::ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : kVariables) Unset(name);
  }
};

using CapturedOutput = testing::CombinedOutput;

TEST(DecodeFromBase64, DecodesOrLogsTheDecoderError) {
  struct Case {
    std::string input;
    std::string want;
    std::string log;
  };
  // An empty input decodes to empty with no log line. Line breaks, LF or CRLF, are skipped, but a
  // space is not. On any error the result is empty and one line is logged naming the byte offset
  // where the decoder stopped: 0 for a three-character input, 4 for an unpadded six-character one,
  // 4 at the space, and 8 for the character after the padding.
  const Case cases[] = {
      {"", "", ""},
      {"dG9rZW4=", "token", ""},
      {"dG9r\nZW4=\r\n", "token", ""},
      {"dG9", "", "failed to decode QVD token: illegal base64 data at input byte 0\n"},
      {"dG9yZA", "", "failed to decode QVD token: illegal base64 data at input byte 4\n"},
      {"dG9r ZW4=", "", "failed to decode QVD token: illegal base64 data at input byte 4\n"},
      {"dG9yZA==x", "", "failed to decode QVD token: illegal base64 data at input byte 8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Output is captured fresh for each case, so Stop returns only that case's log.
    CapturedOutput out;
    EXPECT_EQ(DecodeFromBase64(c.input), c.want);
    EXPECT_EQ(out.Stop(), c.log);
  }
}

TEST(NewQvdClient, ReadsTheStepEnvironment) {
  ScopedEnv env;
  env.Set("KORVANE_QVD_SERVICE_ENDPOINT", "https://qvd.example/");
  env.Set("KORVANE_QVD_SERVICE_TOKEN", "cGD9DxVtT0HreQ==");  // "pat.secret"
  env.Set("KORVANE_ACCOUNT_ID", "acc");
  env.Set("KORVANE_ORG_ID", "org");
  env.Set("KORVANE_PROJECT_ID", "proj");
  env.Set("KORVANE_PIPELINE_ID", "pipe");
  env.Set("KORVANE_BUILD_ID", "42");
  env.Set("KORVANE_STAGE_ID", "stage");
  env.Set("CI_REPO_LINK", "https://git.example/r");
  env.Set("CI_COMMIT_SHA", "abc");
  env.Set("KORVANE_PARENT_UNIQUE_ID", "parent");

  CapturedOutput out;
  // A full environment must produce no output at all.
  qvd_client::client::HTTPClient c = NewQvdClient();
  EXPECT_EQ(out.Stop(), "");
  // The endpoint's trailing slash is trimmed.
  EXPECT_EQ(c.Endpoint, "https://qvd.example");
  EXPECT_EQ(c.Token, "pat.secret");
  EXPECT_EQ(c.AccountID, "acc");
  EXPECT_EQ(c.OrgID, "org");
  EXPECT_EQ(c.ProjectID, "proj");
  EXPECT_EQ(c.PipelineID, "pipe");
  EXPECT_EQ(c.BuildID, "42");
  EXPECT_EQ(c.StageID, "stage");
  EXPECT_EQ(c.Repo, "https://git.example/r");
  EXPECT_EQ(c.Sha, "abc");
  // No variable feeds CommitLink, and SkipVerify stays false. Without a certs dir, no HTTP client
  // of its own is made.
  EXPECT_EQ(c.CommitLink, "");
  EXPECT_FALSE(c.SkipVerify);
  EXPECT_EQ(c.ParentUniqueID, "parent");
  EXPECT_EQ(c.Client, nullptr);
}

TEST(NewQvdClient, NothingSetGivesAnEmptyClientSilently) {
  ScopedEnv env;
  CapturedOutput out;
  qvd_client::client::HTTPClient c = NewQvdClient();
  EXPECT_EQ(out.Stop(), "");
  EXPECT_EQ(c.Endpoint, "");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.AccountID, "");
  EXPECT_EQ(c.Repo, "");
  EXPECT_EQ(c.ParentUniqueID, "");
  EXPECT_EQ(c.Client, nullptr);
}

TEST(NewQvdClient, TokenMessageComesBeforeTheCertificateMessages) {
  ScopedEnv env;
  testing::TempDir certs;
  env.Set("KORVANE_QVD_SERVICE_TOKEN", "c2VjcmV0dA");  // unpadded; never echoed back
  env.Set("KORVANE_ADDITIONAL_CERTS_DIR", certs.str());
  CapturedOutput out;
  // The undecodable token is reported first and the certs dir second. The token text itself
  // appears in neither line.
  qvd_client::client::HTTPClient c = NewQvdClient();
  const std::string text = out.Stop();
  EXPECT_EQ(text,
            "failed to decode QVD token: illegal base64 data at input byte 8\n"
            "additional certs dir to allow: " +
                certs.str() + "\n");
  // Searching for a prefix of the token makes sure no part of it was printed.
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(c.Token, "");
  EXPECT_NE(c.Client, nullptr);  // an empty certs dir still gives a client of its own
}

}  // namespace
}  // namespace zorv::util::korvane
