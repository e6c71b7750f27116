/*
 * Tests the wait-until command's failure handling. ClassifyFailure gives 0 for success, 1 for a
 * failed quality gate and 2 for any other error. HTTPError formats as status and body and can
 * still be found through a wrapping error. StatusResponse reads JSON nulls and missing keys as
 * absent.
 */
#include <gtest/gtest.h>

#include "pkg/cov/cmd/waituntil/waituntil_internal.h"

namespace zorv::cov::cmd::waituntil::internal {
namespace {

TEST(ClassifyFailure, TellsAFailedGateFromOtherFailures) {
  EXPECT_EQ(ClassifyFailure({}), 0);
  EXPECT_EQ(ClassifyFailure(base::Fail("quality gate failed: 2 threshold(s) not met")), 1);
  EXPECT_EQ(ClassifyFailure(base::Fail("status endpoint failed: HTTP 500: x")), 2);
}

TEST(HTTPError, ReadsAsStatusAndBodyAndIsFoundThroughWrapping) {
  base::Error e = NewHTTPError(404, "gone");
  EXPECT_EQ(e.message(), "HTTP 404: gone");
  // The outer error carries only plain text, yet As still reaches the wrapped HTTPError.
  base::Error wrapped = base::Error("status endpoint failed: HTTP 404: gone").Wrapping(e);
  ASSERT_NE(wrapped.As<HTTPError>(), nullptr);
  EXPECT_TRUE(wrapped.As<HTTPError>()->IsNotFound());
  EXPECT_TRUE(wrapped.As<HTTPError>()->IsClientError());
  EXPECT_FALSE(NewHTTPError(500, "").As<HTTPError>()->IsClientError());
}

TEST(Summary, ReadsNullObjectsAsAbsent) {
  StatusResponse s;
  auto j = base::json::ParseFirst(
      R"({"state":"complete","summary":{"coverage":12.5,"hits":1,"lines":8,"patch":null},"extra":1})");
  ASSERT_TRUE(j);
  ASSERT_TRUE(base::json::Read(*j, s));
  ASSERT_TRUE(s.summary);
  EXPECT_EQ(s.summary->coverage, 12.5);
  EXPECT_FALSE(s.summary->patch);
  EXPECT_FALSE(s.pipeline_id);
}

}  // namespace
}  // namespace zorv::cov::cmd::waituntil::internal
