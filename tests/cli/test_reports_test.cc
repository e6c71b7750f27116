// `zorv test-reports upload` on the direct road, as a pipeline step runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "fakes/http_server.h"
#include "support/step_env.h"
#include "support/testing.h"

namespace zorv {
namespace {

using testing::FakeHttpServer;
using testing::RunZorv;
using testing::ScriptedResponse;
using testing::TempDir;

// Two cases in one suite. The first passes, takes 1.5 seconds and has system-out. The second
// fails, names its file, and carries an escaped < in its message. The expected upload body shows
// which of these parts are kept.
const char kReport[] =
    "<testsuites><testsuite name=\"S\">"
    "<testcase name=\"ok\" classname=\"pkg.A\" time=\"1.5\"><system-out>hidden</system-out>"
    "</testcase>"
    "<testcase name=\"bad\" classname=\"pkg.B\" file=\"b.py\">"
    "<failure message=\"x &lt; y\" type=\"Assert\">trace</failure>"
    "<system-out>shown</system-out></testcase>"
    "</testsuite></testsuites>";

// The step's identifiers (an upload belongs to no execution) on the direct road.
std::map<std::string, std::string> DirectEnv(const FakeHttpServer& server) {
  // The space in the repository link lets the query check + encoding.
  return testing::StepIdentifiers({{"KORVANE_INFRA", "VM"},
                                   {"KORVANE_QVD_SERVICE_ENDPOINT", server.url()},
                                   {"KORVANE_QVD_SERVICE_TOKEN", "dG9r"},  // "tok"
                                   {"CI_REPO_LINK", "https://git.example/r a"},
                                   {"CI_COMMIT_SHA", "abc"},
                                   {"CI_COMMIT_LINK", "https://git.example/c"}},
                                  {"KORVANE_EXECUTION_ID"});
}

TEST(TestReportsUpload, DirectRoadPostsTheWholeListOnce) {
  TempDir dir;
  dir.Write("reports/r.xml", kReport);
  FakeHttpServer server;
  // Two patterns naming the same file: the direct road de-duplicates.
  auto r = RunZorv({"test-reports", "upload", "reports/*.xml", "reports/r.xml"}, DirectEnv(server),
                   dir.str());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // commitLink and parentUniqueId are sent empty even though CI_COMMIT_LINK is set. The space in
  // the repository becomes +, and no .git suffix is added by this command.
  EXPECT_EQ(reqs[0].target,
            "/reports/write?accountId=acc&orgId=org&projectId=proj&pipelineId=pipe&buildId=7&"
            "stageId=stage&stepId=step&report=junit&repo=https%3A%2F%2Fgit.example%2Fr+a&sha=abc&"
            "commitLink=&parentUniqueId=");
  EXPECT_EQ(reqs[0].Header("X-Korvane-Token").value_or(""), "tok");
  // The request id header carries the commit sha.
  EXPECT_EQ(reqs[0].Header("X-Request-ID").value_or(""), "abc");
  EXPECT_EQ(reqs[0].body,
            R"([{"name":"ok","class_name":"pkg.A","file_name":"","suite_name":"S",)"
            R"("result":{"status":"passed","message":"","type":"","desc":""},"duration_ms":1500,)"
            R"("stdout":"","stderr":"","flaky":false,"quarantine":false,"problematic":false},)"
            R"({"name":"bad","class_name":"pkg.B","file_name":"b.py","suite_name":"S",)"
            R"("result":{"status":"failed","message":"x \u003c y","type":"Assert",)"
            R"("desc":"trace"},"duration_ms":0,"stdout":"shown","stderr":"","flaky":false,)"
            R"("quarantine":false,"problematic":false}])"
            "\n");
  // The patterns are logged as given, inside brackets, before they are expanded.
  EXPECT_NE(r.out.find("Parsing and uploading JUnit reports from: [reports/*.xml reports/r.xml]\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Successfully uploaded JUnit reports\n")) << r.out;
}

// The agents' output folder as the step gives it to the test command: named with a trailing
// "/", call-graph files at its top and two levels down. The records without a file take theirs
// from the class map of those files.
TEST(TestReportsUpload, TheClassMapComesFromTheAgentsOutputFolder) {
  TempDir dir;
  dir.Write("reports/r.xml", kReport);
  dir.Write("data/qvd/v2/callgraph/cg/top.json",
            R"({"Test":{"ID":1,"Package":"pkg","Class":"A","File":"src/pkg/A.java"}})"
            "\n");
  dir.Write("data/qvd/v2/callgraph/cg/m/n/deep.json",
            R"({"Test":{"ID":2,"Package":"pkg","Class":"B","File":"src/pkg/B.java"}})"
            "\n");
  FakeHttpServer server;
  auto env = DirectEnv(server);
  // The folder is named with its trailing slash, and deep.json sits two levels down. Class B's
  // file is never checked, though, because its report names its own file.
  env["QVD_OUTPUT_PATH"] = dir.str() + "/data/qvd/v2/callgraph/cg/";
  auto r = RunZorv({"test-reports", "upload", "reports/r.xml"}, env, dir.str());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The first record gains its file; the second keeps the one its report names.
  EXPECT_NE(reqs[0].body.find(R"({"name":"ok","class_name":"pkg.A","file_name":"src/pkg/A.java",)"),
            std::string::npos)
      << reqs[0].body;
  EXPECT_NE(reqs[0].body.find(R"({"name":"bad","class_name":"pkg.B","file_name":"b.py",)"),
            std::string::npos)
      << reqs[0].body;
}

TEST(TestReportsUpload, ServerErrorIsOneRequestAndTheCommandFails) {
  TempDir dir;
  dir.Write("r.xml", kReport);
  FakeHttpServer server;
  ScriptedResponse boom;
  boom.status = 500;
  boom.body = "boom";
  // Every request is answered with 500, yet exactly one request is made, so the command does not
  // retry.
  server.SetDefault(boom);
  auto r = RunZorv({"test-reports", "upload", "r.xml"}, DirectEnv(server), dir.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(r.err.starts_with("Error: 500: boom\n")) << r.err;
}

TEST(TestReportsUpload, GuardsAndTheirOrder) {
  TempDir dir;
  dir.Write("r.xml", kReport);
  FakeHttpServer server;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int status;
    std::string err_start;
    std::string out_has;
  };
  auto without = [&](std::initializer_list<const char*> names) {
    auto env = DirectEnv(server);
    for (const char* n : names) env.erase(n);
    return env;
  };
  auto proxy_env = without({"KORVANE_INFRA", "KORVANE_STEP_ID"});
  // Outside a pipeline, the upload is skipped and exits 0. No arguments is an error. On the direct
  // road a missing step id fails, unless no report matches, in which case success is still
  // reported. Without KORVANE_INFRA, the missing step id and repository are listed together in one
  // message.
  const Case cases[] = {
      {"outside a pipeline",
       without({"KORVANE_PIPELINE_ID"}),
       {"r.xml"},
       0,
       "",
       "Not running on Korvane CI, skipping upload\n"},
      {"no arguments",
       DirectEnv(server),
       {},
       1,
       "Error: requires at least 1 arg(s), only received 0\n",
       ""},
      {"no step id, direct",
       without({"KORVANE_STEP_ID"}),
       {"r.xml"},
       1,
       "Error: KORVANE_STEP_ID environment variable is not set\n",
       ""},
      {"no step id, no records",
       without({"KORVANE_STEP_ID"}),
       {"none/*.xml"},
       0,
       "",
       "Successfully uploaded JUnit reports\n"},
      {"no step id, proxy road",
       proxy_env,
       {"r.xml"},
       1,
       "Error: KORVANE_STEP_ID, CI_REPO_LINK environment variable is not set\n",
       ""},
      {"no repo, proxy road",
       without({"KORVANE_INFRA", "CI_REPO_LINK"}),
       {"r.xml"},
       1,
       "Error: KORVANE_STEP_ID, CI_REPO_LINK environment variable is not set\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"test-reports", "upload"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunZorv(args, c.env, dir.str());
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    if (!c.err_start.empty()) {
      EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.name << ": " << r.err;
    }
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.name << r.out;
    }
    // The proxy-road guard comes before any report is read.
    if (c.name.find("proxy") != std::string::npos) {
      EXPECT_EQ(r.err.find("could not"), std::string::npos) << r.err;
    }
  }
  // No case sent a request, including the two that exit with status 0.
  EXPECT_TRUE(server.requests().empty());
}

TEST(TestReportsUpload, GlobsWithHomeBracesAndLinks) {
  TempDir dir;
  TempDir home;
  dir.Write("a/x/one.xml", kReport);
  dir.Write("a/two.trx.xml", kReport);
  TempDir elsewhere;
  elsewhere.Write("linked.xml", kReport);
  // A directory symlink under a/. The checks below show that ** does not follow it, since
  // linked.xml never appears.
  std::filesystem::create_directory_symlink(elsewhere.path(), dir.path() / "a" / "link");
  home.Write("h/three.xml", kReport);
  FakeHttpServer server;
  auto env = DirectEnv(server);
  env["HOME"] = home.str();
  // ** matches any depth, braces list alternatives, and ~ expands to HOME. ~nobody is reported on
  // stderr, but the run still succeeds.
  auto r = RunZorv({"test-reports", "upload", "a/**/{one,two.trx}.xml", "~/h/*.xml",
                    "~nobody/r.xml", "--log-level", "debug"},
                   env, dir.str());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(server.requests().size(), 1u);
  for (const std::string& f :
       {dir.str() + "/a/two.trx.xml", dir.str() + "/a/x/one.xml", home.str() + "/h/three.xml"}) {
    // The debug log names each matched file by absolute path with its two cases (:2). Three files
    // give the total of 6.
    EXPECT_NE(r.out.find(f + ":2"), std::string::npos) << f << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("parsed 6 test cases\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("linked.xml"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("errored while trying to expand path ~nobody/r.xml: cannot expand "
                       "user-specific home dir\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace zorv
