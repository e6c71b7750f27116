// `cov upload` run as a step runs it: a real repository, real reports and a loopback fake of the
// coverage service and of the storage behind its upload locations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"
#include "fakes/http_server.h"
#include "support/git_repo.h"
#include "support/parquet_readers.h"
#include "support/testing.h"

namespace zorv {
namespace {

using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::RunZorv;
using testing::ScriptedResponse;

using zorv::testing::Answer;

constexpr const char* kLcov =
    "SF:src/a.go\nDA:1,1\nDA:2,0\nDA:3,4\nend_of_record\n"
    "SF:src/b.go\nDA:1,0\nend_of_record\n";

// The coverage service: presign answers hand out a location on the same server (the storage),
// completion answers 204. Each part can be told to answer otherwise.
class FakeCoverageService {
 public:
  // Every request the server takes is answered by Answer, which holds mu_ as the setters do, so
  // scripts set from the test thread and the answers handed out share their state under one lock.
  FakeCoverageService() {
    server_.SetHandler([this](const RecordedRequest& r) { return Answer(r); });
  }

  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // Filters on the method and on a substring of path, which unlike target carries no query string;
  // for example requests("PUT", "/bucket/") picks out the storage uploads and requests("PUT",
  // "/complete") the completions.
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path_part) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.method == method && r.path.find(path_part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // Answers of the presign, storage and completion requests, taken in order; when none is left,
  // the normal answer.
  void PresignAnswers(std::vector<ScriptedResponse> a) { Set(presign_, std::move(a)); }
  void StorageAnswers(std::vector<ScriptedResponse> a) { Set(storage_, std::move(a)); }
  void CompleteAnswers(std::vector<ScriptedResponse> a) { Set(complete_, std::move(a)); }
  // The location handed out; "" for one on this server.
  void SetLocation(std::string location) {
    // The new location applies to each default presign answer given after this call.
    std::lock_guard lock(mu_);
    location_ = std::move(location);
  }

 private:
  // Replaces the whole script of one kind rather than appending to it, so a case's script never
  // mixes with an earlier one.
  void Set(std::vector<ScriptedResponse>& slot, std::vector<ScriptedResponse> a) {
    std::lock_guard lock(mu_);
    slot = std::move(a);
  }
  // First in, first out: the first request of a kind gets the first scripted answer. An empty
  // script gives nullopt, and the caller then falls back to its normal answer.
  static std::optional<ScriptedResponse> Take(std::vector<ScriptedResponse>& slot) {
    if (slot.empty()) return std::nullopt;
    ScriptedResponse r = slot.front();
    slot.erase(slot.begin());
    return r;
  }
  // Dispatch is by method and path: a POST ending in /reports/upload is a presign, a PUT under
  // /bucket/ is storage and a PUT ending in /complete is a completion. Anything else gets 418, so
  // a stray request shows up in the client's error. A scripted presign answer does not touch
  // issued_; in AServerErrorIsRetried the scripted 503 is followed by a retry that gets ext-1.
  ScriptedResponse Answer(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "POST" && r.path.ends_with("/reports/upload")) {
      if (auto a = Take(presign_)) return *a;
      // Numbers each default presign: the first gives external_id ext-1 and location
      // /bucket/r1?X-Sig=secret1, which the completion path and the PUT target are checked
      // against.
      const int n = ++issued_;
      // With no location set, each presign gets its own location on this server; with one set,
      // every presign gets that same string.
      const std::string location = location_.empty()
                                       ? base::Sprintf("%s/bucket/r%d?X-Sig=secret%d", url(), n, n)
                                       : location_;
      return zorv::testing::Answer(
          200,
          base::Sprintf(
              R"({"external_id":"ext-%d","created_at":1700000000,"location":%q,"url":"http://127.0.0.1:1/never"})",
              n, location));
    }
    // The storage answers 200 by default; tests script 201 or a 307 redirect here to check which
    // statuses count as uploaded.
    if (r.method == "PUT" && r.path.starts_with("/bucket/")) {
      if (auto a = Take(storage_)) return *a;
      return zorv::testing::Answer(200);
    }
    // Completion answers 204 by default; the "completion 200 is success" case scripts a 200 to
    // check that it is accepted too.
    if (r.method == "PUT" && r.path.ends_with("/complete")) {
      if (auto a = Take(complete_)) return *a;
      return zorv::testing::Answer(204);
    }
    // 418 is the answer to any request outside the three kinds above.
    return zorv::testing::Answer(418, "unexpected request");
  }

  FakeHttpServer server_;
  std::mutex mu_;
  // Scripted answers of each kind, each consumed front to back by Take.
  std::vector<ScriptedResponse> presign_, storage_, complete_;
  std::string location_;
  // Count of default presign answers so far; it feeds the ext-N ids and the /bucket/rN locations.
  int issued_ = 0;
};

// A repository with an origin on a public host, one commit on main and one on a feature branch.
class UploadTest : public ::testing::Test {
 protected:
  // The origin on a public host is what gives the presign its base_url, provider, owner and
  // identifier. main_commit_ is taken before branching, so it is the merge base that
  // ABaseGivesTheMergeBaseAndMarksTheChangedLines expects.
  void SetUp() override {
    repo_.Git({"remote", "add", "origin", "https://github.com/acme/widgets.git"});
    repo_.Write("src/a.go", "package a\n\nfunc A() {}\n");
    repo_.Write("src/b.go", "package a\n");
    repo_.CommitAll();
    main_commit_ = Head();
    repo_.Git({"checkout", "-q", "-b", "feature"});
    repo_.Write("src/a.go", "package a\n\nfunc A() { println() }\n");
    repo_.CommitAll();
    // The report is written after the last commit, so it belongs to neither commit.
    repo_.Write("lcov.info", kLcov);
  }

  // Trims the newline that git prints after the hash, so the result can be compared inside JSON
  // bodies.
  std::string Head() const {
    return std::string(base::TrimSpace(repo_.Git({"rev-parse", "HEAD"})));
  }

  // The environment of a step outside any CI system, talking to `primary`.
  std::map<std::string, std::string> Env(const FakeCoverageService& primary) const {
    // The primary endpoint carries a /gw prefix, so primary request targets start with /gw while
    // those of a legacy server given without it do not. The token is encoded, and the service is
    // checked to receive its decoded form in both key headers.
    return {{"HOME", repo_.root()},
            {"KORVANE_COVERAGE_SERVICE_ENDPOINT", primary.url() + "/gw"},
            {"KORVANE_COVERAGE_SERVICE_TOKEN", "c2EagyO6ZUrhjF=="}};  // "secret-key"
  }

  // Always passes --account A1 and --execution E1, so the settings checks pass and request targets
  // carry accountId=A1; the extra arguments follow and the command runs in the repository root.
  testing::ProcessResult Upload(std::vector<std::string> extra,
                                const std::map<std::string, std::string>& env) {
    std::vector<std::string> args = {"cov", "upload", "--account", "A1", "--execution", "E1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunZorv(args, env, repo_.root());
  }

  testing::GitRepo repo_;
  std::string main_commit_;
};

TEST_F(UploadTest, OneReportIsPresignedPutToItsLocationAndCompleted) {
  FakeCoverageService svc;
  auto r =
      Upload({"--file", "lcov.info", "--build", "42", "--tags", "a,b", "--tags", "<c>"}, Env(svc));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The first line lists the files found, with details that vary between runs, so only its start
  // is checked; everything after it must match exactly.
  ASSERT_TRUE(r.out.starts_with("Found coverage files: [{lcov.info ")) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "Processing coverage file: lcov.info\n"
            "Uploading coverage report to primary endpoint...\n"
            "Coverage report uploaded to primary endpoint.\n"
            "Marking primary endpoint report as complete...\n"
            "primary endpoint report marked as complete.\n"
            "Finished processing coverage file: lcov.info\n");

  const auto all = svc.requests();
  ASSERT_EQ(all.size(), 3u);
  const RecordedRequest& presign = all[0];
  EXPECT_EQ(presign.method, "POST");
  EXPECT_EQ(presign.target,
            "/gw/coverage/api/v1/accounts/A1/reports/upload?accountId=A1&routingId=A1");
  // Both key headers carry the decoded token.
  EXPECT_EQ(presign.Header("X-Api-Key"), "secret-key");
  EXPECT_EQ(presign.Header("X-Korvane-Token"), "secret-key");
  EXPECT_EQ(presign.Header("Content-Type"), "application/json");
  // The branch is not main, so main (the default branch origin does not name here) is no base;
  // without a base there is no merge base.
  EXPECT_EQ(presign.body,
            base::Sprintf(R"({"base_url":"https://github.com","provider":"github","owner":"acme",)"
                          R"("identifier":"widgets","commit_id":"%s","branch":"feature",)"
                          R"("base_branch":"","default_branch":"","build_id":42,)"
                          R"("pipeline_id":"A1","execution_id":"E1",)"
                          R"("tags":["a","b","\u003cc\u003e"],"version":1,"format":"parquet"})"
                          "\n",
                          Head()));

  const RecordedRequest& put = all[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/bucket/r1?X-Sig=secret1");  // the location, never the `url`
  // Neither key header is sent to the storage location.
  EXPECT_FALSE(put.Header("X-Api-Key"));
  EXPECT_FALSE(put.Header("X-Korvane-Token"));
  // A Parquet file starts and ends with the four bytes PAR1, so the body must hold at least eight
  // bytes for both checks.
  ASSERT_GE(put.body.size(), 8u);
  EXPECT_EQ(put.body.substr(0, 4), "PAR1");
  EXPECT_EQ(put.body.substr(put.body.size() - 4), "PAR1");

  const RecordedRequest& complete = all[2];
  EXPECT_EQ(complete.method, "PUT");
  EXPECT_EQ(complete.target,
            "/gw/coverage/api/v1/accounts/A1/reports/ext-1/complete?accountId=A1&routingId=A1");
  EXPECT_EQ(complete.Header("X-Api-Key"), "secret-key");
  EXPECT_EQ(complete.body, "");

  // What the storage received is the report's line records, readable by other programs.
  const std::string stored = repo_.Write("stored.parquet", put.body);
  // The four rows match kLcov's four line records, and the first column holds owner/name as taken
  // from the origin remote.
  const auto back = testing::ReadParquetBack(stored);
  ASSERT_FALSE(back["duckdb"].contains("error")) << back.dump();
  EXPECT_EQ(back["duckdb"]["rows"].size(), 4u) << back.dump();
  EXPECT_EQ(back["duckdb"]["rows"][0][0], "acme/widgets") << back.dump();
}

// A report cut while it is read is that report's failure, never a signal, and nothing of it is
// uploaded. It is cut as soon as it is open, long before a report of this size is read through.
TEST_F(UploadTest, AReportCutWhileItIsReadFailsWithoutASignal) {
  // Repeats a 1000-line block for src/a.go until the text reaches 16 MiB, so reading it through
  // takes far longer than the cut.
  std::string big;
  for (int f = 0; big.size() < (size_t{16} << 20); ++f) {
    big += "SF:src/a.go\n";
    for (int l = 1; l <= 1000; ++l) big += "DA:" + std::to_string(l) + ",1\n";
    big += "end_of_record\n";
  }
  const std::string path = repo_.Write("big/lcov.info", big);
  FakeCoverageService svc;
  testing::ProcessResult r;
  // The upload runs on its own thread so that this thread can watch the child and cut the file;
  // the result shows whether the cut ever happened.
  std::thread run([&] { r = Upload({"--file", "big/lcov.info"}, Env(svc)); });
  const bool cut = testing::CutOnceAChildHolds(path, testing::Holds::open, 4096);
  run.join();
  ASSERT_TRUE(cut) << "the report was never seen open: " << r.err;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The failure is reported as an unexpected end of file with status 1, and no storage PUT is made
  // for the cut report.
  EXPECT_NE(r.err.find("unexpected end of file"), std::string::npos) << r.err;
  EXPECT_TRUE(svc.requests("PUT", "/bucket/").empty());
}

TEST_F(UploadTest, ABaseGivesTheMergeBaseAndMarksTheChangedLines) {
  FakeCoverageService svc;
  // The comma inside one --exclude value stays part of a single pattern, as the checks below show.
  auto r = Upload({"--file", "lcov.info", "--base", "main", "--exclude", "src/b.go,x"}, Env(svc));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto presign = svc.requests("POST", "/reports/upload");
  ASSERT_EQ(presign.size(), 1u);
  // A base adds base_branch and the merge base, which is main's own commit because the feature
  // branch grew from it.
  EXPECT_NE(presign[0].body.find(R"("base_branch":"main")"), std::string::npos) << presign[0].body;
  EXPECT_NE(presign[0].body.find(base::Sprintf(R"("merge_base_sha":"%s")", main_commit_)),
            std::string::npos)
      << presign[0].body;

  const auto put = svc.requests("PUT", "/bucket/");
  ASSERT_EQ(put.size(), 1u);
  const auto back = testing::ReadParquetBack(repo_.Write("stored.parquet", put[0].body));
  // Line 3 of src/a.go changed on the branch. The exclusion "src/b.go,x" is one pattern, which
  // matches no file, so src/b.go stays.
  std::vector<std::string> rows;
  // Columns 1 to 3 of each row are path, line and whether the line changed; for example
  // "src/a.go:3:true".
  for (const auto& row : back["duckdb"]["rows"]) {
    rows.push_back(base::Sprintf("%s:%d:%v", row[1].get<std::string>(), row[2].get<int>(),
                                 row[3].get<bool>()));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"src/a.go:1:false", "src/a.go:2:false",
                                            "src/a.go:3:true", "src/b.go:1:false"}))
      << back.dump();
}

TEST_F(UploadTest, FailuresOfEachRequestAndTheDualWriteOutcomes) {
  // primary_presign and legacy_presign script the two servers' presign answers, while storage and
  // complete script only the primary server. status and err are the expected exit status and the
  // whole of stderr.
  struct Case {
    const char* name;
    bool dual;
    std::vector<ScriptedResponse> primary_presign, legacy_presign;
    std::vector<ScriptedResponse> storage, complete;
    int status;
    std::string err;
  } cases[] = {
      {"presign 401",
       false,
       {Answer(401, "denied")},
       {},
       {},
       {},
       1,
       "Error: failed to upload coverage file: primary endpoint presign failed: unexpected status "
       "code: 401, denied\n"},
      {"presign 201 is no success",
       false,
       {Answer(201, "{}")},
       {},
       {},
       {},
       1,
       "Error: failed to upload coverage file: primary endpoint presign failed: unexpected status "
       "code: 201, {}\n"},
      {"upload 201 is no success",
       false,
       {},
       {},
       {Answer(201, "made")},
       {},
       1,
       "Error: failed to upload coverage file: primary endpoint upload returned status 201: "
       "made\n"},
      {"completion 400",
       false,
       {},
       {},
       {},
       {Answer(400, "no such report")},
       1,
       "Error: failed to upload coverage file: primary endpoint complete returned status 400: no "
       "such report\n"},
      {"completion 200 is success", false, {}, {}, {}, {Answer(200)}, 0, ""},
      {"dual write, both succeed", true, {}, {}, {}, {}, 0, ""},
      {"dual write, primary fails",
       true,
       {Answer(403, "p")},
       {},
       {},
       {},
       0,
       "Primary coverage upload failed (legacy succeeded): primary endpoint presign failed: "
       "unexpected status code: 403, p\n"},
      {"dual write, legacy fails",
       true,
       {},
       {Answer(403, "l")},
       {},
       {},
       0,
       "Legacy coverage upload failed (primary succeeded): legacy endpoint presign failed: "
       "unexpected status code: 403, l\n"},
      {"dual write, both fail",
       true,
       {Answer(403, "p")},
       {Answer(404, "l")},
       {},
       {},
       1,
       "Error: failed to upload coverage file: both primary and legacy coverage uploads failed: "
       "primary=primary endpoint presign failed: unexpected status code: 403, p, legacy=legacy "
       "endpoint presign failed: unexpected status code: 404, l\n"},
  };
  for (const auto& c : cases) {
    // Fresh servers for each case, so request lists and the ext-N numbering start again from
    // ext-1.
    FakeCoverageService primary, legacy;
    primary.PresignAnswers(c.primary_presign);
    legacy.PresignAnswers(c.legacy_presign);
    primary.StorageAnswers(c.storage);
    primary.CompleteAnswers(c.complete);
    auto env = Env(primary);
    // Dual write is turned on only by the legacy endpoint variables; that endpoint has no /gw, so
    // its targets carry no prefix.
    if (c.dual) {
      env["KORVANE_QVD_SERVICE_ENDPOINT"] = legacy.url();
      env["KORVANE_QVD_SERVICE_TOKEN"] = "bGVnYWN5";  // "legacy"
    }
    auto r = Upload({"--file", "lcov.info"}, env);
    // The case name labels each failure in the loop.
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;  // the usage is never printed
    // One legacy presign is made in every dual case, including those where the primary presign
    // failed.
    if (c.dual) {
      // The legacy side is tried whatever the primary outcome, with its own key.
      const auto presign = legacy.requests("POST", "/reports/upload");
      ASSERT_EQ(presign.size(), 1u) << c.name;
      EXPECT_EQ(presign[0].target,
                "/coverage/api/v1/accounts/A1/reports/upload?accountId=A1&routingId=A1");
      EXPECT_EQ(presign[0].Header("X-Api-Key"), "legacy") << c.name;
    } else {
      // Without the legacy variables the second server receives nothing at all.
      EXPECT_TRUE(legacy.requests().empty()) << c.name;
    }
  }
}

// The legacy endpoint is the primary's with a trailing slash, and only one presign reaches the
// server.
TEST_F(UploadTest, TheSameServiceWithATrailingSlashIsWrittenOnce) {
  FakeCoverageService svc;
  auto env = Env(svc);
  env["KORVANE_QVD_SERVICE_ENDPOINT"] = svc.url() + "/gw/";
  auto r = Upload({"--file", "lcov.info"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(svc.requests("POST", "/reports/upload").size(), 1u);
}

// The scripted 503 is used once; the retry gets the default answer, so there are two presigns, one
// completion and status 0.
TEST_F(UploadTest, AServerErrorIsRetried) {
  FakeCoverageService svc;
  svc.PresignAnswers({Answer(503, "busy")});
  auto r = Upload({"--file", "lcov.info"}, Env(svc));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(svc.requests("POST", "/reports/upload").size(), 2u);
  EXPECT_EQ(svc.requests("PUT", "/complete").size(), 1u);
}

// A location with a file scheme stops the upload after the presign: the presign is the only
// request recorded, and no completion follows.
TEST_F(UploadTest, ALocationThatIsNoHttpUrlFailsWithoutSendingAnything) {
  FakeCoverageService svc;
  svc.SetLocation("file:///etc/passwd?sig=secret");
  auto r = Upload({"--file", "lcov.info"}, Env(svc));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err,
      "Error: failed to upload coverage file: primary endpoint upload failed: upload location "
      "is not an http or https URL\n");
  EXPECT_EQ(svc.requests().size(), 1u);
}

// The output must not contain "Upload command completed." or the text cov-upload, and no
// completion may be sent after the failed PUT.
TEST_F(UploadTest, AFailedPutToALocationWithoutQueryFailsTheCommand) {
  // The storage sends the PUT on to a clear-text host off this machine, which is refused on the
  // first attempt: a transport failure whose text names a location with no query to cut.
  FakeCoverageService svc;
  // A fixed location on this server with no query string.
  svc.SetLocation(svc.url() + "/bucket/e1");
  ScriptedResponse elsewhere = zorv::testing::Answer(307);
  elsewhere.headers = {{"Location", "http://storage.invalid/blob/e1"}};
  svc.StorageAnswers({elsewhere});
  auto r = Upload({"--file", "lcov.info", "--log-level", "debug"}, Env(svc));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error: failed to upload coverage file: primary endpoint upload failed: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("refusing a redirect to http outside loopback"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("Upload command completed."), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("cov-upload"), std::string::npos) << r.err;
  EXPECT_TRUE(svc.requests("PUT", "/complete").empty());
}

// An external_id holding ../ is refused when the completion URL is built, so no completion request
// is sent.
TEST_F(UploadTest, AReportIdThatWouldLeaveItsPathSegmentIsRefused) {
  FakeCoverageService svc;
  svc.PresignAnswers({Answer(
      200, base::Sprintf(R"({"external_id":"../../x","location":"%s/bucket/1"})", svc.url()))});
  auto r = Upload({"--file", "lcov.info"}, Env(svc));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: failed to upload coverage file: primary endpoint complete URL failed: invalid "
            "external_id \"../../x\"\n");
  EXPECT_TRUE(svc.requests("PUT", "/complete").empty());
}

// The broken XML report sits between two good ones; the command still ends with status 1, and its
// error is the parse failure.
TEST_F(UploadTest, EveryReportIsUploadedAndTheFirstFailureIsTheCommandsError) {
  FakeCoverageService svc;
  repo_.Write("web/coverage/lcov.info", kLcov);
  repo_.Write("broken/coverage.xml", "<coverage><packages><package");
  auto r = Upload(
      {"--file", "lcov.info", "--file", "broken/coverage.xml", "--file", "web/coverage/lcov.info"},
      Env(svc));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to upload coverage file: failed to parse coverage "
                        "file: "))
      << r.err;
  // The two good reports each got their own presign, upload and completion.
  EXPECT_EQ(svc.requests("POST", "/reports/upload").size(), 2u);
  EXPECT_EQ(svc.requests("PUT", "/bucket/").size(), 2u);
  auto complete = svc.requests("PUT", "/complete");
  ASSERT_EQ(complete.size(), 2u);
  // Completions are compared after sorting, so the test does not depend on the order in which they
  // arrived.
  std::vector<std::string> paths = {complete[0].path, complete[1].path};
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/gw/coverage/api/v1/accounts/A1/reports/ext-1/complete",
                                      "/gw/coverage/api/v1/accounts/A1/reports/ext-2/complete"}));
}

// Six reports with one base: each git question is checked to run once, however many reports need
// its answer.
TEST_F(UploadTest, GitWorkSharedByTheReportsRunsOnce) {
  FakeCoverageService svc;
  for (int i = 0; i < 6; ++i) repo_.Write(base::Sprintf("m%d/lcov.info", i), kLcov);
  // A git on PATH that records its arguments, then runs the real one.
  const std::string bin = repo_.root() + "/.bin";
  const std::string log = repo_.root() + "/.git-calls";
  // The wrapper appends its arguments as one line to the log, then replaces itself with the real
  // git, so the first word of each line is the git sub-command.
  repo_.Write(".bin/git", "#!/bin/sh\necho \"$*\" >> " + log + "\nexec /usr/bin/git \"$@\"\n");
  // Owner read, write and execute, so the wrapper can be run as git.
  std::filesystem::permissions(bin + "/git", std::filesystem::perms::owner_all);
  auto env = Env(svc);
  // The wrapper's directory comes first on PATH, so every git the command starts goes through it.
  env["PATH"] = bin + ":/usr/bin:/bin";
  std::vector<std::string> args = {"--base", "main"};
  for (int i = 0; i < 6; ++i) {
    args.push_back("--file");
    args.push_back(base::Sprintf("m%d/lcov.info", i));
  }
  auto r = Upload(args, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(svc.requests("PUT", "/complete").size(), 6u);
  std::map<std::string, int> runs;
  const std::string calls = testing::ReadFile(log);
  // Counts runs per sub-command by the first field of each non-empty log line.
  for (std::string_view line : base::Split(calls, '\n')) {
    if (!line.empty()) ++runs[std::string(base::Fields(line)[0])];
  }
  EXPECT_EQ(runs["diff"], 1);
  EXPECT_EQ(runs["merge-base"], 1);
  EXPECT_EQ(runs["ls-files"], 1);
  EXPECT_EQ(runs["fetch"], 0);  // main exists locally
  // Each question once: the origin remote for four settings, and HEAD, the branch, the base
  // and the top level in one run of rev-parse.
  EXPECT_EQ(runs["remote"], 1);
  EXPECT_EQ(runs["rev-parse"], 1);
}

// The cases go in checking order: account, then execution, then --patch without --base, then
// report lookup. Each stops the command with status 1 before any request to the service.
TEST_F(UploadTest, SettingsAreCheckedInOrderBeforeAnyReportIsRead) {
  FakeCoverageService svc;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"cov", "upload", "--execution", "E1"},
       "Error: failed to get account ID: no account ID found\n"},
      {{"cov", "upload", "--account", "A1"}, "Error: execution ID is mandatory\n"},
      {{"cov", "upload", "--account", "A1", "--execution", "E1", "--branch", "main", "--patch"},
       "Error: --patch requires --base to be specified\n"},
      {{"cov", "upload", "--account", "A1", "--execution", "E1", "--file", "none.info"},
       "Error: failed to lookup coverage file: coverage files not found: [none.info]\n"},
  };
  for (const auto& c : cases) {
    auto r = RunZorv(c.args, Env(svc), repo_.root());
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  // No case reached the service.
  EXPECT_TRUE(svc.requests().empty());
}

// The account, pipeline and execution come from the environment, not from flags, and the account
// shows in the presign target. A build id that is not a number leaves build_id out of the body.
// The owner is the account, organisation and project joined, and the identifier is the last part
// of QUAZO_REPO_NAME.
TEST_F(UploadTest, AKorvaneRepositoryIdentifierIsSplitIntoOwnerAndName) {
  FakeCoverageService svc;
  auto env = Env(svc);
  env["QUAZO"] = "true";
  env["KORVANE_ACCOUNT_ID"] = "acc";
  env["KORVANE_ORG_ID"] = "org";
  env["KORVANE_PROJECT_ID"] = "proj";
  env["KORVANE_PIPELINE_ID"] = "pipe";
  env["KORVANE_EXECUTION_ID"] = "exec-9";
  env["KORVANE_BUILD_ID"] = "not-a-number";
  env["QUAZO_REPO_SCM"] = "KORVANE";
  env["QUAZO_REPO_OWNER"] = "";
  env["QUAZO_REPO_NAME"] = "org/proj/repo";
  env["QUAZO_COMMIT_BEFORE"] = "0000000";
  auto r = RunZorv({"cov", "upload", "--file", "lcov.info"}, env, repo_.root());
  ASSERT_EQ(r.status, 0) << r.err;
  const auto presign = svc.requests("POST", "/reports/upload");
  ASSERT_EQ(presign.size(), 1u);
  const std::string& body = presign[0].body;
  EXPECT_NE(body.find(R"("provider":"KORVANE","owner":"acc/org/proj","identifier":"repo")"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("build_id"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("pipeline_id":"acc/org/proj/pipe","execution_id":"exec-9")"),
            std::string::npos)
      << body;
  EXPECT_EQ(presign[0].target,
            "/gw/coverage/api/v1/accounts/acc/reports/upload?accountId=acc&routingId=acc");
}

}  // namespace
}  // namespace zorv
