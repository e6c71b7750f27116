// `zorv test-reports upload` on the proxy road: the built binary against a fake proxy on the
// step runner's fixed port.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fakes/grpc_server.h"
#include "pkg/util/grpc/client/client.h"
#include "support/testing.h"

namespace zorv::test_reports::cmd {
namespace {

using testing::FakeGrpcServer;
using testing::RunZorv;
using testing::TempDir;

// Environment for the built binary: step and commit values that end up in each WriteTests message.
std::map<std::string, std::string> ProxyEnv() {
  return {{"KORVANE_PIPELINE_ID", "pipe"},
          {"KORVANE_STEP_ID", "step"},
          {"CI_REPO_LINK", "https://git.example/r"},
          {"CI_COMMIT_SHA", "abc"},
          {"CI_COMMIT_LINK", "https://git.example/c"},
          {"KORVANE_INFRA", "vm"}};  // not exactly "VM": the proxy road
}

TEST(TestReportsUploadProxy, StreamsBatchesPerPattern) {
  TempDir dir;
  std::string report = "<testsuites><testsuite name=\"S\">";
  // 250 cases make two full batches of 100 and one of 50.
  for (int i = 0; i < 250; ++i) {
    report += "<testcase name=\"t" + std::to_string(i) + "\" classname=\"com.x.A\"/>";
  }
  dir.Write("r.xml", report + "</testsuite></testsuites>");
  dir.Write("cg/cg.json", R"({"test":{"package":"com.x","class":"A","file":"A.java"}})");
  // Port 20001 must be free, because nothing passed to the binary names the port it dials.
  FakeGrpcServer server(20001);
  auto env = ProxyEnv();
  // Points the callgraph lookup at cg, whose entry maps class com.x.A to A.java, so each record
  // gains that file name.
  env["QVD_OUTPUT_PATH"] = dir.str() + "/cg";
  auto r = RunZorv({"test-reports", "upload", "r.xml", "*.xml"}, env, dir.str());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(
      r.out.ends_with("Successfully collected test reports\n"
                      "Successfully uploaded JUnit reports\n"))
      << r.out;
  const auto calls = server.calls("WriteTests");
  ASSERT_EQ(calls.size(), 2u);  // the file once per pattern
  for (const auto& call : calls) {
    ASSERT_EQ(call.requests.size(), 3u);
    // Batch sizes per message, in order; only the third and last one carries the commit link.
    const int sizes[] = {100, 100, 50};
    for (size_t i = 0; i < 3; ++i) {
      const auto m = call.Request<cienginepb::WriteTestsRequest>(i);
      EXPECT_EQ(m.tests_size(), sizes[i]);
      EXPECT_EQ(m.step_id(), "step");
      EXPECT_EQ(m.commit_link(), i == 2 ? "https://git.example/c" : "");
      // The tests are JSON strings; the enriched file name shows in the first record of each
      // batch.
      EXPECT_NE(m.tests(0).find(R"("file_name":"A.java")"), std::string::npos) << m.tests(0);
    }
  }
}

TEST(TestReportsUploadProxy, NoMatchingReportsStillOpenAnEmptyStream) {
  TempDir dir;
  FakeGrpcServer server(20001);
  // A pattern that matches nothing is logged on stderr, yet the run still exits with status 0.
  auto r = RunZorv({"test-reports", "upload", "nothing/*.xml"}, ProxyEnv(), dir.str());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("could not find any files matching the provided report path\n"))
      << r.err;
  const auto calls = server.calls("WriteTests");
  ASSERT_EQ(calls.size(), 1u);
  // The stream is opened and closed with no message in it.
  EXPECT_TRUE(calls[0].requests.empty());
  EXPECT_TRUE(r.out.ends_with("Successfully uploaded JUnit reports\n")) << r.out;
}

}  // namespace
}  // namespace zorv::test_reports::cmd
