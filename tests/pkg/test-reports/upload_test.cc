/*
 * Tests the two upload roads for JUnit reports. The proxy road, ParseAndUploadJUnitReportSVH,
 * opens one WriteTests client stream per pattern on a fake gRPC server and sends records in
 * batches of 100. The direct road encodes all records into a body of blocks and hands it to a
 * JUnitReportWriter in one call; here that writer is a RecordingWriter that decodes the body back.
 * KORVANE_INFRA picks the road, and the direct road's streamed encoder must match encoding the
 * whole list at once, in both bytes and logs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/out.h"
#include "fakes/grpc_server.h"
#include "pkg/log/log.h"
#include "pkg/test-reports/test_reports_internal.h"
#include "pkg/util/grpc/proto/qvd_service_proxy.pb.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/testing.h"

namespace zorv::test_reports {
namespace {

using testing::FakeGrpcServer;
using testing::ScriptedReply;
using testing::TempDir;

// Collects standard output and error at debug level while it lives.
using Capture = testing::LogCapture;

// The step's environment for one test: set values, unset the rest of the ones read here.
class StepEnv : public testing::ScopedEnv {
 public:
  // Unsets every variable the upload reads before setting the given ones, so values from the
  // surrounding environment cannot leak into a test.
  explicit StepEnv(std::vector<std::pair<std::string, std::string>> values) {
    for (const char* name : {"KORVANE_STEP_ID", "CI_REPO_LINK", "CI_COMMIT_SHA", "CI_COMMIT_LINK",
                             "KORVANE_INFRA", "QVD_OUTPUT_PATH", "KORVANE_JUNIT_ROOT_SUITE_NAME"}) {
      Unset(name);
    }
    for (auto& [k, v] : values) Set(k, std::move(v));
  }
};

// A complete step environment with the infrastructure left unset, which the tests treat as the
// proxy road.
StepEnv PipelineEnv() {
  return StepEnv({{"KORVANE_STEP_ID", "step1"},
                  {"CI_REPO_LINK", "https://git.example/r"},
                  {"CI_COMMIT_SHA", "abc123"},
                  {"CI_COMMIT_LINK", "https://git.example/r/commit/abc123"}});
}

// A report with `n` test cases named t0..t<n-1> of class pkg.C.
std::string ReportOf(int n, const std::string& klass = "pkg.C") {
  std::string s = "<testsuites><testsuite name=\"S\">";
  for (int i = 0; i < n; ++i) {
    // time="0.5" seconds becomes duration_ms 500 in the record.
    s += "<testcase name=\"t" + std::to_string(i) + "\" classname=\"" + klass + "\" time=\"0.5\"/>";
  }
  return s + "</testsuite></testsuites>";
}

ProxyOptions On(const FakeGrpcServer& server) {
  ProxyOptions p;
  p.client.port = server.port();
  // One attempt only, so a failing call comes back at once instead of being retried.
  p.client.retry.max_attempts = 1;
  return p;
}

// Decodes every message the client sent on one recorded stream, in order.
std::vector<cienginepb::WriteTestsRequest> Messages(const testing::RecordedCall& call) {
  std::vector<cienginepb::WriteTestsRequest> out;
  for (size_t i = 0; i < call.requests.size(); ++i) {
    out.push_back(call.Request<cienginepb::WriteTestsRequest>(i));
  }
  return out;
}

// Records what the direct road hands over, the body decoded into its records.
class RecordingWriter : public JUnitReportWriter {
 public:
  struct Call {
    std::string step_id, report;
    std::vector<TestCase> tests;
  };
  // Joins the blocks in order and decodes them as one JSON list of records, so a test sees what
  // the writer was given, wherever the block edges fall.
  base::Result<void> Write(const base::Context&, std::string_view step_id, std::string_view report,
                           std::vector<std::string> body) override {
    std::string whole;
    for (const std::string& block : body) whole += block;
    Call call{std::string(step_id), std::string(report), {}};
    ZORV_CHECK(base::json::Read(ZORV_TRY(base::json::Parse(whole)), call.tests));
    calls.push_back(std::move(call));
    return {};
  }
  std::vector<Call> calls;
};

TEST(UploadSVH, BatchesOfHundredWithCommitLinkOnTheFinalFlushOnly) {
  struct Case {
    int records;
    std::vector<int> batches;
    bool link_on_last;
  };
  // 250 records give 100, 100 and 50, with the link on the 50; with 200 records the last message
  // is a full batch and carries no link.
  const Case cases[] = {{250, {100, 100, 50}, true}, {200, {100, 100}, false}, {1, {1}, true}};
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("r.xml", ReportOf(c.records));
    FakeGrpcServer server;
    auto env = PipelineEnv();
    Capture cap;
    auto r = ParseAndUploadJUnitReportSVH(base::Context::Background(), {dir.str() + "/*.xml"},
                                          nullptr, On(server));
    ASSERT_TRUE(r) << r.error().message();
    const auto calls = server.calls("WriteTests");
    ASSERT_EQ(calls.size(), 1u) << c.records;
    const auto msgs = Messages(calls[0]);
    ASSERT_EQ(msgs.size(), c.batches.size()) << c.records;
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i].tests_size(), c.batches[i]) << c.records << " #" << i;
      EXPECT_EQ(msgs[i].step_id(), "step1");
      EXPECT_EQ(msgs[i].repo(), "https://git.example/r");
      EXPECT_EQ(msgs[i].sha(), "abc123");
      const bool last = i + 1 == msgs.size();
      EXPECT_EQ(msgs[i].commit_link(),
                last && c.link_on_last ? "https://git.example/r/commit/abc123" : "")
          << c.records << " #" << i;
    }
    // The record is JSON with its fields in a fixed order; the status of a plain test case is
    // passed.
    EXPECT_EQ(msgs[0].tests(0),
              R"({"name":"t0","class_name":"pkg.C","file_name":"","suite_name":"S",)"
              R"("result":{"status":"passed","message":"","type":"","desc":""},)"
              R"("duration_ms":500,"stdout":"","stderr":"","flaky":false,"quarantine":false,)"
              R"("problematic":false})");
    // The log counts all records, none of which has a file name.
    EXPECT_NE(cap.out().find("JUnit SVH upload for report path " + dir.str() +
                             "/*.xml: total_tests=" + std::to_string(c.records) +
                             " missing_file_name=" + std::to_string(c.records) + "\n"),
              std::string::npos);
    EXPECT_NE(cap.out().find("Successfully collected test reports\n"), std::string::npos);
  }
}

TEST(UploadSVH, OneStreamPerPatternEvenWhenEmpty) {
  TempDir dir;
  dir.Write("r.xml", ReportOf(3));
  FakeGrpcServer server;
  auto env = PipelineEnv();
  Capture cap;
  const std::string f = dir.str() + "/r.xml";
  // f, then *.xml matching f again, then a pattern with no match: three streams, one per pattern,
  // with no deduplication across them.
  auto r = ParseAndUploadJUnitReportSVH(base::Context::Background(),
                                        {f, dir.str() + "/*.xml", dir.str() + "/none/*.xml"},
                                        nullptr, On(server));
  ASSERT_TRUE(r) << r.error().message();
  const auto calls = server.calls("WriteTests");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Messages(calls[0]).at(0).tests_size(), 3);
  EXPECT_EQ(Messages(calls[1]).at(0).tests_size(), 3);  // the same file again
  EXPECT_TRUE(calls[2].requests.empty());               // an empty stream
}

TEST(UploadSVH, MissingStepOrRepoFailsBeforeAnyReportIsRead) {
  for (auto missing : {"KORVANE_STEP_ID", "CI_REPO_LINK"}) {
    TempDir dir;
    dir.Write("r.xml", ReportOf(1));
    FakeGrpcServer server;
    auto env = PipelineEnv();
    // Either variable missing gives the same message, which names both.
    env.Unset(missing);
    Capture cap;
    auto r = ParseAndUploadJUnitReportSVH(base::Context::Background(), {dir.str() + "/*.xml"},
                                          nullptr, On(server));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "KORVANE_STEP_ID, CI_REPO_LINK environment variable is not set");
    EXPECT_EQ(cap.out(), "");  // not even the list of files
    EXPECT_TRUE(server.calls().empty());
  }
  // With no paths, the check of the variables is not reached even though all of them are unset.
  StepEnv none({});
  EXPECT_TRUE(ParseAndUploadJUnitReportSVH(base::Context::Background(), {},
                                           nullptr));  // no paths: nothing to check
}

TEST(UploadSVH, ClosingErrorIsReturned) {
  TempDir dir;
  dir.Write("r.xml", ReportOf(2));
  FakeGrpcServer server;
  // Enqueue scripts one reply, for the first stream only.
  server.Enqueue("WriteTests", ScriptedReply::Status(::grpc::StatusCode::INTERNAL, "nope"));
  auto env = PipelineEnv();
  Capture cap;
  auto r = ParseAndUploadJUnitReportSVH(base::Context::Background(),
                                        {dir.str() + "/r.xml", dir.str() + "/r.xml"}, nullptr,
                                        On(server));
  ASSERT_FALSE(r);
  // The stream's closing status is returned as it is, with no prefix added.
  EXPECT_EQ(r.error().message(), "rpc error: code = Internal desc = nope");
  EXPECT_EQ(server.calls().size(), 1u);  // the second pattern is not tried
}

TEST(UploadSVH, UnreachableProxyEndsWithoutHangingOnAFullQueue) {
  TempDir dir;
  // Enough records to fill the queue between reader and sender, so a sender that fails must still
  // let the reader finish.
  dir.Write("r.xml", ReportOf(3000));
  uint16_t port;
  {
    FakeGrpcServer gone;  // a port that was free a moment ago and has no listener now
    port = gone.port();
  }
  ProxyOptions p;
  p.client.port = port;
  p.client.retry.max_attempts = 1;
  auto env = PipelineEnv();
  Capture cap;
  // With no listener on the port, the call fails as Unavailable and the failure to send is logged.
  auto r =
      ParseAndUploadJUnitReportSVH(base::Context::Background(), {dir.str() + "/r.xml"}, nullptr, p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rpc error: code = Unavailable"))
      << r.error().message();
  EXPECT_NE(cap.err().find("failed to send tests via RPC: "), std::string::npos) << cap.err();
}

TEST(UploadRoads, KorvaneInfraChoosesTheRoad) {
  TempDir dir;
  dir.Write("r.xml", ReportOf(2));
  // Only exactly VM takes the direct road; lowercase vm and the empty value go through the proxy.
  for (const char* infra : {"VM", "vm", ""}) {
    FakeGrpcServer server;
    auto env = PipelineEnv();
    env.Set("KORVANE_INFRA", infra);
    RecordingWriter writer;
    Capture cap;
    auto r = ParseAndUploadJUnitReportWithCallgraphDir(
        base::Context::Background(), {dir.str() + "/r.xml"}, writer, "", On(server));
    ASSERT_TRUE(r) << r.error().message();
    // direct decides which of the writer and the server must have been called.
    const bool direct = std::string(infra) == "VM";
    EXPECT_EQ(writer.calls.size(), direct ? 1u : 0u) << infra;
    EXPECT_EQ(server.calls("WriteTests").size(), direct ? 0u : 1u) << infra;
  }
}

TEST(UploadRoads, FileNamesFilledFromTheCallgraphOnBothRoads) {
  TempDir dir;
  dir.Write("r.xml", ReportOf(1, "com.x.A"));
  // One callgraph JSON line mapping package com.x and class A to its file, found under a nested
  // directory.
  dir.Write("cg/run/cg.json",
            R"({"test":{"package":"com.x","class":"A","file":"src/com/x/A.java"}})"
            "\n");
  FakeGrpcServer server;
  auto env = PipelineEnv();
  RecordingWriter writer;
  Capture cap;
  ASSERT_TRUE(ParseAndUploadJUnitReportWithCallgraphDir(
      base::Context::Background(), {dir.str() + "/r.xml"}, writer, dir.str() + "/cg", On(server)));
  // On the proxy road the enriched file name shows inside the first record of the first message.
  const auto msgs = Messages(server.calls("WriteTests").at(0));
  EXPECT_NE(msgs.at(0).tests(0).find(R"("file_name":"src/com/x/A.java")"), std::string::npos)
      << msgs.at(0).tests(0);
  // The same report again on the direct road; the writer must see the same file name.
  env.Set("KORVANE_INFRA", "VM");
  ASSERT_TRUE(ParseAndUploadJUnitReportWithCallgraphDir(
      base::Context::Background(), {dir.str() + "/r.xml"}, writer, dir.str() + "/cg", On(server)));
  ASSERT_EQ(writer.calls.size(), 1u);
  EXPECT_EQ(writer.calls[0].tests.at(0).FileName, "src/com/x/A.java");
}

TEST(UploadDirect, OneWriteOfTheDeduplicatedList) {
  TempDir dir;
  dir.Write("r.xml", ReportOf(2));
  auto env = PipelineEnv();
  RecordingWriter writer;
  Capture cap;
  ASSERT_TRUE(ParseAndUploadJUnitReportDirect(
      base::Context::Background(), {dir.str() + "/r.xml", dir.str() + "/*.xml"}, writer, nullptr));
  ASSERT_EQ(writer.calls.size(), 1u);
  EXPECT_EQ(writer.calls[0].step_id, "step1");
  EXPECT_EQ(writer.calls[0].report, "junit");
  EXPECT_EQ(writer.calls[0].tests.size(), 2u);
}

// The direct road encodes records as it reads them; what it sends, and what it logs, must be
// exactly what reading every report whole into a list and encoding that list gives.
TEST(UploadDirect, StreamedBodyAndLogsEqualThoseOfTheWholeList) {
  // Nested suites, a suite file attribute, padded and empty class names, an unknown class, a
  // failure with escaped text, and CRLF output.
  const std::string nested =
      "<testsuites><testsuite name=\"Outer\" file=\"o.java\">"
      "<testcase name=\"o1\" classname=\"pkg.A\"/>"
      "<testsuite name=\"Inner\"><testcase name=\"i1\" classname=\"pkg.B\" time=\"2\"/>"
      "<testsuite name=\"Deepest\"><testcase name=\"d1\" classname=\" pkg.C \"/></testsuite>"
      "<testcase name=\"i2\" classname=\"\"/></testsuite>"
      "<testcase name=\"o2\" classname=\"pkg.Unknown\"><failure message=\"m\" "
      "type=\"T\">trace &lt;1&gt;</failure><system-out>out\r\nmore</system-out></testcase>"
      "</testsuite><testsuite name=\"Second\"><testcase name=\"s1\" classname=\"pkg.A\" "
      "file=\"own.java\"/><testcase classname=\"pkg.A\"/></testsuite></testsuites>";
  // A file that breaks after some records: none of them may stay in the body or the counts.
  const std::string broken =
      "<testsuite name=\"Broken\"><testcase name=\"b1\" classname=\"pkg.A\"/>"
      "<testcase name=\"b2\" classname=\"pkg.B\"/><testcase name=\"b3\"></testsuite>";
  // Keys are untrimmed; pkg.C is matched through the padded classname.
  const ClassToFileMap map = {
      {"pkg.A", "src/A.java"}, {"pkg.B", "src/B.java"}, {"pkg.C", "src/C.java"}};
  // Tests of every kind one after another, past the size of a hand-over, so that whatever a
  // test or record is decoded into again starts from the last one's texts.
  std::string kinds = "<testsuite name=\"K\" file=\"k.java\">";
  // 600 iterations, four kinds in turn: a failure with a 9000-byte text to be cut, a pass whose
  // output is dropped, a skip, and a plain pass next to a nameless case.
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0:
        kinds += "<testcase name=\"f" + n + "\" classname=\"pkg.A\" file=\"own" + n +
                 ".java\" time=\"1.5\"><failure message=\"m" + n + "\" type=\"T\">" +
                 std::string(9000, 'd') + "</failure><system-out>o" + n +
                 "</system-out><system-err>e</system-err></testcase>";
        break;
      case 1:
        kinds += "<testcase name=\"p" + n +
                 "\" classname=\"\"><system-out>dropped</system-out>"
                 "</testcase>";
        break;
      case 2:
        kinds += "<testcase name=\"s" + n +
                 "\" classname=\"pkg.Z\"><skipped message=\"why\"/>"
                 "</testcase>";
        break;
      default:
        kinds += "<testcase name=\"q" + n + "\"/><testcase classname=\"nameless\"/>";
    }
  }
  kinds += "</testsuite>";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    const ClassToFileMap* map;
  };
  const ClassToFileMap empty;
  // The cases are a broken file between good ones or first, no map or an empty one, nothing to
  // fill, only a broken file, a TRX file, and large counts that cross block edges and are rolled
  // back.
  const std::vector<Case> cases = {
      {"nested suites, with a broken file between",
       {{"a.xml", nested}, {"b.xml", broken}, {"c.xml", ReportOf(7, "pkg.B")}},
       &map},
      {"the broken file first", {{"a.xml", broken}, {"b.xml", ReportOf(3)}}, &map},
      {"no map", {{"a.xml", nested}}, nullptr},
      {"an empty map", {{"a.xml", nested}}, &empty},
      {"every file name already there",
       {{"a.xml",
         "<testsuite file=\"f\"><testcase name=\"x\"/>"
         "</testsuite>"}},
       &map},
      {"only a broken file", {{"a.xml", broken}}, &map},
      {"a TRX file", {{"r.trx", "<TestRun/>"}, {"a.xml", ReportOf(2)}}, &map},
      // Records handed over in several parts, and a file broken only after hundreds of them.
      {"many records, broken late",
       {{"a.xml", ReportOf(700, "pkg.A")},
        {"b.xml", ReportOf(600).substr(0, ReportOf(600).size() - 13) + "<testcase name=\"x\">"},
        {"c.xml", ReportOf(300, "pkg.B")}},
       &map},
      {"texts of one test never carried to the next", {{"a.xml", kinds}}, &map},
      // A body of several huge pages, whose pages are faulted in ahead of the writing, and a
      // roll-back of megabytes while that goes on.
      {"megabytes of records, then megabytes rolled back",
       {{"a.xml", ReportOf(30000, "pkg.A")},
        {"b.xml", ReportOf(20000).substr(0, ReportOf(20000).size() - 13) + "<testcase name=\"x\">"},
        {"c.xml", ReportOf(300, "pkg.B")}},
       &map},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> paths;
    // Files are given by relative names, resolved against dir.
    for (const auto& [name, text] : c.files) {
      dir.Write(name, text);
      paths.push_back(name);
    }
    // *.xml adds each xml file a second time, which must be deduplicated.
    paths.push_back("*.xml");
    auto env = PipelineEnv();
    std::string whole_body, whole_log;
    {
      Capture cap;
      // A copy, since ParseTestCases rewrites its paths vector.
      std::vector<std::string> p = paths;
      std::vector<TestCase> tests = *ParseTestCases(dir.str(), p);
      // With no records no body is built and nothing is logged, so the encoder must give an empty
      // body too.
      if (!tests.empty()) {
        enrichTestCasesWithClassMap(tests, c.map);
        logTestFileNameStats("JUnit direct upload request", tests);
        whole_body = base::json::Encode(tests);
      }
      whole_log = cap.err();
    }
    // In one block, and in blocks so small that records and the roll-back of the broken file
    // cross their edges.
    for (const size_t block : {kBodyBlock, size_t{48}}) {
      Capture cap;
      std::vector<std::string> p = paths;
      // EncodeTestCases resolves, reads, enriches and encodes in one pass, cutting the body into
      // blocks of the given size.
      auto encoded = EncodeTestCases(dir.str(), p, c.map, block);
      ASSERT_TRUE(encoded);
      // logTestFileNameStats takes the encoder's result as well as a list.
      if (encoded->count > 0) logTestFileNameStats("JUnit direct upload request", *encoded);
      std::string body;
      for (const std::string& piece : encoded->body) body += piece;
      EXPECT_EQ(body, whole_body);
      // Blocks of 48 bytes must split a body that holds more than one record.
      if (block < kBodyBlock && encoded->count > 1) {
        EXPECT_GT(encoded->body.size(), 1u);
      }
      // The logs, counts included, must match too, so records rolled back from a broken file must
      // not be counted.
      EXPECT_EQ(cap.err(), whole_log);
    }
  }
}

// The body handed to the writer holds the records of the reports, as the general reader reads
// them.
TEST(UploadDirect, TheEncodedBodyHoldsTheRecordsOfTheReports) {
  TempDir dir;
  dir.Write("r.xml", ReportOf(3));
  auto env = PipelineEnv();
  RecordingWriter writer;
  Capture cap;
  ASSERT_TRUE(ParseAndUploadJUnitReportDirect(base::Context::Background(), {dir.str() + "/r.xml"},
                                              writer, nullptr));
  ASSERT_EQ(writer.calls.size(), 1u);
  std::vector<std::string> p = {dir.str() + "/r.xml"};
  // The writer's decoded records equal what ParseTestCases reads from the same file.
  EXPECT_EQ(base::json::Encode(writer.calls[0].tests),
            base::json::Encode(*ParseTestCases(dir.str(), p)));
}

TEST(UploadDirect, StepIdNeededOnlyWhenThereAreRecords) {
  TempDir dir;
  dir.Write("r.xml", ReportOf(1));
  StepEnv env({});
  RecordingWriter writer;
  Capture cap;
  // A pattern that matches nothing sends nothing, so the missing step id is not an error.
  EXPECT_TRUE(ParseAndUploadJUnitReportDirect(base::Context::Background(),
                                              {dir.str() + "/none.xml"}, writer, nullptr));
  auto r = ParseAndUploadJUnitReportDirect(base::Context::Background(), {dir.str() + "/r.xml"},
                                           writer, nullptr);
  ASSERT_FALSE(r);
  // With a record to send, the missing step id fails and the writer is never called.
  EXPECT_EQ(r.error().message(), "KORVANE_STEP_ID environment variable is not set");
  EXPECT_TRUE(writer.calls.empty());
}

}  // namespace
}  // namespace zorv::test_reports
