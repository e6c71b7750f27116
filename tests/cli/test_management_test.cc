// `zorv test-management` on the direct road (KORVANE_INFRA "VM"), run as a pipeline step runs
// it: the built binary with an explicit environment against a real HTTP server.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "base/b64.h"
#include "fakes/http_server.h"
#include "support/testing.h"

namespace zorv {
namespace {

using testing::FakeHttpServer;
using testing::RunZorv;
using testing::ScriptedResponse;
using testing::TempDir;

using Env = std::map<std::string, std::string>;

// Plain-text key the tests search for. DirectEnv sends it base64-encoded, so finding it verbatim
// in a request header shows the binary decoded it, and its absence from stdout and stderr shows it
// was not printed.
constexpr char kSecret[] = "s3cr3t-service-key";

using zorv::testing::Answer;

// A step's environment on the direct road, the key arriving base64-encoded.
Env DirectEnv(const FakeHttpServer& server) {
  // Every test starts from these five variables and then adds, replaces or erases keys. With no
  // KORVANE_ORG_ID or KORVANE_PROJECT_ID, the get queries carry neither orgId nor projectId, as
  // the expected targets show.
  return {{"KORVANE_INFRA", "VM"},
          {"KORVANE_QVD_SERVICE_ENDPOINT", server.url()},
          {"KORVANE_QVD_SERVICE_TOKEN", base::EncodeStdBase64(kSecret)},
          {"KORVANE_ACCOUNT_ID", "acc"},
          {"CI_REPO_LINK", "https://git.example.com/team/repo"}};
}

// Puts the command group first, so Args({"set"}) yields {"test-management", "set"}. The words are
// taken by value, so the caller's vector stays untouched.
std::vector<std::string> Args(std::vector<std::string> words) {
  words.insert(words.begin(), "test-management");
  return words;
}

// --- set -------------------------------------------------------------------------------------

TEST(TestManagementSet, UnmarkIsSentAsUnsetAndLoggedAsGiven) {
  FakeHttpServer server;
  // Exactly one answer is queued, matching the single request the size check below expects.
  server.Enqueue(Answer(200, R"({"updated":1,"message":"flaky mark removed"})"));
  Env env = DirectEnv(server);
  // The space in the org id checks form encoding of the query: it must arrive as my+org.
  env["KORVANE_ORG_ID"] = "my org";
  env["KORVANE_PROJECT_ID"] = "proj";
  auto r = RunZorv(
      Args({"set", "--class-name", "com.x.A", "--test-name", "t1", "--flaky", "unmark"}), env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The log line repeats the mark as typed (unmark), while the body below carries unset.
  EXPECT_EQ(r.out,
            "Setting flaky status for com.x.A::t1 to unmark\n"
            "Flaky: flaky mark removed\n");
  EXPECT_EQ(r.err, "");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target,
            "/test-management/flaky?accountId=acc&repo=https%3A%2F%2Fgit.example.com%2Fteam%2F"
            "repo.git&orgId=my+org&projectId=proj");
  // No suite given: no suite_name key at all.
  EXPECT_EQ(reqs[0].body, R"([{"class_name":"com.x.A","test_name":"t1","marking":"unset"}])");
  // On set, the token header carries the decoded key, and neither an API key header nor a content
  // type is sent.
  EXPECT_EQ(reqs[0].Header("X-Korvane-Token"), kSecret);
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), std::nullopt);
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
}

TEST(TestManagementSet, FlakyGoesFirstAndStaysWhenQuarantineFails) {
  FakeHttpServer server;
  // Queue order decides which call fails: the first answer serves the flaky request and the second
  // serves the quarantine request.
  server.Enqueue(Answer(200, R"({"updated":1,"message":"ok"})"));
  server.Enqueue(Answer(500, "boom"));
  Env env = DirectEnv(server);
  // A trailing slash of the endpoint is not doubled on this road.
  env["KORVANE_QVD_SERVICE_ENDPOINT"] = server.url() + "/";
  auto r = RunZorv(Args({"set", "--class-name", "C", "--test-name", "T", "--suite-name", "S",
                         "--flaky=true", "--quarantine=false"}),
                   env);
  // The exit status is 1 even though the flaky mark was already applied. The earlier success is
  // not undone, and its lines stay on stdout.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Setting flaky status for C::T to true\n"
            "Flaky: ok\n"
            "Setting quarantine status for C::T to false\n");
  // A failed request prints the usage text after the error message, the same way argument errors
  // do.
  EXPECT_TRUE(r.err.starts_with("Error: quarantine request failed with status 500: boom\nUsage:"))
      << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Only the path is compared here; taking the substring up to '?' drops the query.
  EXPECT_EQ(reqs[0].target.substr(0, reqs[0].target.find('?')), "/test-management/flaky");
  EXPECT_EQ(reqs[1].target.substr(0, reqs[1].target.find('?')), "/test-management/quarantine");
  EXPECT_EQ(reqs[0].body,
            R"([{"class_name":"C","test_name":"T","suite_name":"S","marking":"true"}])");
  EXPECT_EQ(reqs[1].body,
            R"([{"class_name":"C","test_name":"T","suite_name":"S","marking":"false"}])");
}

TEST(TestManagementSet, FailedAnswersAndBadBodiesNameTheMark) {
  struct Case {
    ScriptedResponse answer;
    std::string error;
  };
  // A failure status reports the response body, and a 200 answer whose body is not JSON reports
  // the decoder's message. Both errors name the mark (flaky).
  const Case cases[] = {
      {Answer(404, "nf"), "Error: flaky request failed with status 404: nf\n"},
      {Answer(200, "not json"),
       "Error: failed to parse flaky response: invalid character 'o' in literal null (expecting "
       "'u')\n"},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so its queue holds only that case's answer.
    FakeHttpServer server;
    server.Enqueue(c.answer);
    auto r = RunZorv(Args({"set", "--class-name", "C", "--test-name", "T", "--flaky", "true"}),
                     DirectEnv(server));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
  }
}

TEST(TestManagementSet, ValidationComesInOrderBeforeAnyRequest) {
  struct Case {
    std::string name;
    Env drop;  // keys removed from the environment
    std::vector<std::string> extra;
    std::string error;
  };
  const std::vector<std::string> base_args = {"set", "--class-name", "C", "--test-name", "T"};
  // Each case breaks two things at once, so the error shows which check runs first: account, repo,
  // endpoint, presence of a mark, flaky value, quarantine value. TRUE is rejected, so values are
  // case-sensitive. In the first case it is present, yet the account error wins, so environment
  // checks precede value checks.
  const Case cases[] = {
      {"no account and no repo",
       {{"KORVANE_ACCOUNT_ID", ""}, {"CI_REPO_LINK", ""}},
       {"--flaky=TRUE"},
       "--account-id is required (or set KORVANE_ACCOUNT_ID env var)"},
      {"no repo and no endpoint",
       {{"CI_REPO_LINK", ""}, {"KORVANE_QVD_SERVICE_ENDPOINT", ""}},
       {"--flaky=true"},
       "--repo is required (or set CI_REPO_LINK env var)"},
      {"no endpoint",
       {{"KORVANE_QVD_SERVICE_ENDPOINT", ""}},
       {},
       "--endpoint is required (or set KORVANE_QVD_SERVICE_ENDPOINT env var)"},
      {"no mark", {}, {}, "at least one of --flaky or --quarantine must be specified"},
      {"upper case",
       {},
       {"--flaky=TRUE", "--quarantine=yes"},
       "--flaky must be 'true', 'false', or 'unmark'"},
      {"bad quarantine",
       {},
       {"--flaky=unmark", "--quarantine=yes"},
       "--quarantine must be 'true', 'false', or 'unmark'"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    Env env = DirectEnv(server);
    // Only the keys are used and the paired values are ignored. Each variable is erased outright
    // rather than set to an empty string.
    for (const auto& [k, v] : c.drop) env.erase(k);
    std::vector<std::string> args = base_args;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = RunZorv(Args(args), env);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\nUsage:")) << c.name << ": " << r.err;
    // No request reached the server, so every validation runs before the first HTTP call.
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST(TestManagementSet, MissingRequiredFlagsAreNamedInSortedOrder) {
  FakeHttpServer server;
  // Neither --class-name nor --test-name is given, so both missing flags are reported together in
  // one error.
  auto r = RunZorv(Args({"set", "--flaky=true"}), DirectEnv(server));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: required flag(s) \"class-name\", \"test-name\" not set\nUsage:"))
      << r.err;
}

// --- flaky get, quarantine get ---------------------------------------------------------------

TEST(TestManagementGet, ListsTestsWithAndWithoutSuite) {
  struct Case {
    std::string group;
    std::string path;
    std::string fetching;
    std::string found;
  };
  // Both groups get the same answer and the same checks. They differ only in the request path
  // (flaky versus quarantined) and the wording of the log lines.
  const Case cases[] = {
      {"flaky", "/test-management/flaky",
       "Fetching flaky tests for account=acc, repo=", "Found 2 flaky test(s):\n"},
      {"quarantine", "/test-management/quarantined",
       "Fetching quarantined tests for account=acc, repo=", "Found 2 quarantined test(s):\n"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    // The first test has a suite and an unknown extra field, which does not disturb parsing. The
    // second test has no suite at all.
    server.Enqueue(Answer(200, R"({"tests":[{"test_id":"1","test_name":"T","class_name":"C",)"
                               R"("suite_name":"S","extra":true},)"
                               R"({"test_id":"2","test_name":"t2","class_name":"D"}]})"));
    Env env = DirectEnv(server);
    // A repository that already ends in .git is sent without a second suffix.
    env["CI_REPO_LINK"] = "https://git.example.com/r.git";
    auto r = RunZorv(Args({c.group, "get"}), env);
    ASSERT_EQ(r.status, 0) << c.group << r.err;
    // Each listed test joins the parts present with ::. S::C::T shows the suite coming first, and
    // the missing suite leaves D::t2.
    EXPECT_EQ(r.out, c.fetching + "https://git.example.com/r.git\n" + c.found +
                         "  - S::C::T\n"
                         "  - D::t2\n")
        << c.group;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, c.path + "?accountId=acc&repo=https%3A%2F%2Fgit.example.com%2Fr.git")
        << c.group;
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST(TestManagementGet, EmptyListPrintsOnlyTheLogLine) {
  FakeHttpServer server;
  // Both answers sit on one server and are consumed in order by the two runs below. An empty array
  // and a null list both count as no tests.
  server.Enqueue(Answer(200, R"({"tests":[]})"));
  server.Enqueue(Answer(200, R"({"tests":null})"));
  auto r = RunZorv(Args({"flaky", "get"}), DirectEnv(server));
  ASSERT_EQ(r.status, 0) << r.err;
  // ends_with is used because the fetching log line precedes the message.
  EXPECT_TRUE(r.out.ends_with("\nNo flaky tests found\n")) << r.out;
  r = RunZorv(Args({"quarantine", "get"}), DirectEnv(server));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nNo quarantined tests found\n")) << r.out;
}

TEST(TestManagementGet, FailureStatusCarriesTheBody) {
  FakeHttpServer server;
  server.Enqueue(Answer(404, "nf"));
  auto r = RunZorv(Args({"quarantine", "get"}), DirectEnv(server));
  EXPECT_EQ(r.status, 1);
  // Unlike the errors from set, a failed get does not name the group in its error.
  EXPECT_TRUE(r.err.starts_with("Error: request failed with status 404: nf\n")) << r.err;
}

TEST(TestManagementGet, UnreachableServiceIsATransportError) {
  FakeHttpServer server;
  Env env = DirectEnv(server);
  // Points at a port with nothing expected to listen, so the failure happens below HTTP. The error
  // quotes the method and the full URL.
  env["KORVANE_QVD_SERVICE_ENDPOINT"] = "http://127.0.0.1:1";
  auto r = RunZorv(Args({"flaky", "get"}), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: failed to make request: Get \"http://127.0.0.1:1/"))
      << r.err;
}

TEST(TestManagementFlags, RepositoryDefaultComesFromTheEnvironment) {
  struct Case {
    Env env;
    std::string repo_query;  // "" when the repository check must fail
  };
  // repo_query is the expected encoded repository. The cases show the .git suffix added only once,
  // QUAZO_REMOTE_URL used when CI_REPO_LINK is absent, and an error when neither variable is set.
  const Case cases[] = {
      {{{"CI_REPO_LINK", "https://h/repo"}}, "https%3A%2F%2Fh%2Frepo.git"},
      {{{"CI_REPO_LINK", "https://h/repo.git"}}, "https%3A%2F%2Fh%2Frepo.git"},
      {{{"QUAZO_REMOTE_URL", "git@h:r"}}, "git%40h%3Ar.git"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.SetDefault(Answer(200, R"({"tests":[]})"));
    Env env = DirectEnv(server);
    // CI_REPO_LINK is erased first so that each case's own variables alone decide the repository.
    env.erase("CI_REPO_LINK");
    for (const auto& [k, v] : c.env) env[k] = v;
    auto r = RunZorv(Args({"flaky", "get"}), env);
    if (c.repo_query.empty()) {
      EXPECT_TRUE(r.err.starts_with("Error: --repo is required (or set CI_REPO_LINK env var)\n"))
          << r.err;
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "accountId=acc&repo=" + c.repo_query);
  }
}

TEST(TestManagementFlags, KeyOnTheCommandLineWinsAndPatGoesToApiKey) {
  FakeHttpServer server;
  server.SetDefault(Answer(200, R"({"tests":[]})"));
  // A key given on the command line takes precedence over the environment token. With this PAT.
  // prefix it is sent in X-Api-Key, and the token header is left out.
  auto r = RunZorv(Args({"flaky", "get", "--api-key", "PAT.abc"}), DirectEnv(server));
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "PAT.abc");
  EXPECT_EQ(reqs[0].Header("X-Korvane-Token"), std::nullopt);
}

TEST(TestManagementFlags, UndecodableTokenLeavesTheKeyEmptyButSendsTheHeader) {
  FakeHttpServer server;
  server.SetDefault(Answer(200, R"({"tests":[]})"));
  Env env = DirectEnv(server);
  // This token is not valid base64, yet the run still succeeds, and the token header is sent with
  // an empty value.
  env["KORVANE_QVD_SERVICE_TOKEN"] = "%%%";
  auto r = RunZorv(Args({"flaky", "get"}), env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Korvane-Token"), "");
}

// Each line with its leading "2006/01/02 15:04:05 " stamp checked and removed; a line
// without one is kept whole, so the comparison shows it.
std::string WithoutStamps(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    // For a final line with no newline, end becomes the last index so the substr below still takes
    // that line whole.
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    std::string line = text.substr(start, end + 1 - start);
    // Each d stands for one digit position; every other character must match exactly. The shape is
    // 20 characters long.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    // The line must be strictly longer than the shape, so a line holding nothing but a stamp is
    // kept whole.
    bool stamped = line.size() > shape.size();
    for (size_t i = 0; stamped && i < shape.size(); ++i) {
      stamped = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                : line[i] == shape[i];
    }
    // A stamped line loses its first 20 characters; any other line is copied unchanged, newline
    // included.
    out += stamped ? line.substr(shape.size()) : line;
    // Moves past the newline. After the last line, start reaches the text size and the loop ends.
    start = end + 1;
  }
  return out;
}

// --- the secret and the logging beneath the group --------------------------------------------

TEST(TestManagementSecret, DecodedKeyNeverShowsInHelpUsageOrLogs) {
  FakeHttpServer server;
  // Every request is answered with 500, so even runs that reach the service take an error path
  // where the key could be echoed.
  server.SetDefault(Answer(500, "down"));
  // The runs cover a plain set, a bad mark value, missing required flags, verbose get, policy get,
  // policy set with a missing file, help output and an unknown flag. Each prints a log, an error
  // or the usage text.
  const std::vector<std::vector<std::string>> runs = {
      {"set", "--class-name", "C", "--test-name", "T", "--flaky=true"},
      {"set", "--class-name", "C", "--test-name", "T", "--flaky=bogus"},
      {"set", "--flaky=true"},
      {"flaky", "get", "--verbose"},
      {"policy", "get"},
      {"policy", "set", "--file", "/nonexistent"},
      {"flaky", "get", "--help"},
      {"set", "--bogus-flag"},
  };
  for (const auto& run : runs) {
    Env env = DirectEnv(server);
    env["KORVANE_ORG_ID"] = "o";
    env["KORVANE_PROJECT_ID"] = "p";
    auto r = RunZorv(Args(run), env);
    // Both streams are searched for the decoded key. The failure message names the run by its
    // first and last words.
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << run[0] << run.back() << r.out;
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << run[0] << run.back() << r.err;
  }
  // The key did reach the service.
  ASSERT_FALSE(server.requests().empty());
  // The first request, from the first set run, carries the decoded key. So the key's absence from
  // output is not because it was never decoded.
  EXPECT_EQ(server.requests()[0].Header("X-Korvane-Token"), kSecret);
}

TEST(TestManagementLogging, VerboseRecordsGoToStandardErrorAndZorvVerboseIsIgnored) {
  FakeHttpServer server;
  server.SetDefault(Answer(200, R"({"tests":[]})"));
  Env env = DirectEnv(server);
  // ZORV_VERBOSE stays set for both runs below, so any difference between them comes from the
  // --verbose flag alone.
  env["ZORV_VERBOSE"] = "true";
  // Without --verbose, ZORV_VERBOSE changes nothing here: bare lines on standard output.
  auto r = RunZorv(Args({"flaky", "get", "--log-level", "debug"}), env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The lines are bare on stdout, with no level prefix, even at debug level.
  EXPECT_EQ(r.out,
            "Fetching flaky tests for account=acc, repo=https://git.example.com/team/repo.git\n"
            "No flaky tests found\n");
  EXPECT_EQ(r.err, "");

  // With --verbose, the same messages go to stderr as stamped INFO records and stdout stays empty.
  // WithoutStamps strips the time so the rest can be compared exactly.
  r = RunZorv(Args({"flaky", "get", "--verbose", "--log-level", "debug"}), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(WithoutStamps(r.err),
            "INFO Fetching flaky tests for account=acc, "
            "repo=https://git.example.com/team/repo.git\n"
            "INFO No flaky tests found\n")
      << r.err;
}

// --- policies --------------------------------------------------------------------------------

Env PolicyEnv(const FakeHttpServer& server) {
  Env env = DirectEnv(server);
  // Policy commands also need org and project; the space in o 1 checks that it is encoded as +.
  env["KORVANE_ORG_ID"] = "o 1";
  env["KORVANE_PROJECT_ID"] = "p";
  return env;
}

// Policy queries put repo last, whereas set and get send it right after accountId.
constexpr char kPolicyQuery[] =
    "accountId=acc&orgId=o+1&projectId=p&repo=https%3A%2F%2Fgit.example.com%2Fteam%2Frepo.git";

TEST(TestManagementPolicy, SetSendsTheFileUnchanged) {
  TempDir dir;
  // The odd spacing and newlines must survive, which shows the file is forwarded byte for byte
  // rather than re-encoded.
  const std::string file_text =
      "[\n  {\"action\": [\"quarantine\"],   \"rule\": [\"failures > ?\"], \"values\": [[3]]}\n]\n";
  auto path = dir.Write("p.json", file_text);
  FakeHttpServer server;
  server.Enqueue(Answer(200, R"({"message":"1 policy saved","count":1})"));
  Env env = PolicyEnv(server);
  env["KORVANE_QVD_SERVICE_ENDPOINT"] = server.url() + "/";  // doubled on this road
  // A repository given by flag is sent exactly as given. Here r gets no .git suffix, unlike the
  // value taken from CI_REPO_LINK.
  auto r = RunZorv(Args({"policy", "set", "--file", path.string(), "--repo", "r"}), env);
  ASSERT_EQ(r.status, 0) << r.err;
  // The logged count is the number of entries in the file's array.
  EXPECT_EQ(r.out,
            "Setting 1 policy(ies) for account=acc, org=o 1, project=p, repo=r\n"
            "Success: 1 policy saved\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Policies are written with PUT and a JSON content type, whereas set uses POST and sends no
  // content type.
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target,
            "//test-management/policies?accountId=acc&orgId=o+1&projectId=p&repo=r");
  EXPECT_EQ(reqs[0].body, file_text);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Korvane-Token"), kSecret);
}

TEST(TestManagementPolicy, SetReadsStandardInput) {
  FakeHttpServer server;
  server.Enqueue(Answer(200, R"({"message":"none","count":0})"));
  testing::RunOptions o;
  // testing::Run is used directly here so that standard input can be supplied; --file=- makes the
  // command read the policy from it.
  o.argv = {ZORV_BINARY, "test-management", "policy", "set", "--file=-"};
  o.env = PolicyEnv(server);
  o.env["PATH"] = "/usr/bin:/bin";
  o.stdin_text = "[]";
  auto r = testing::Run(o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Setting 0 policy(ies) for account=acc, org=o 1, project=p, "
            "repo=https://git.example.com/team/repo.git\nSuccess: none\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, kPolicyQuery);
  EXPECT_EQ(reqs[0].body, "[]");
}

// `depth` levels of `open` around a number, closed by `close`.
std::string Nested(size_t depth, std::string_view open, std::string_view close) {
  // Builds nested text for the depth cases: Nested(2, "[", "]") gives [[1]], and depth 0 gives
  // just 1.
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(TestManagementPolicy, SetRefusesBadFilesBeforeAnyRequest) {
  // ten holds exactly 10 valid entries. eleven reuses them and appends one more, so only the count
  // check separates the two.
  std::string ten = "[", eleven;
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"rule":[],"action":[]})";
  eleven = ten + R"(,{"rule":[]}])";
  ten += "]";
  struct Case {
    std::string content;
    std::string error;  // "" when the file is sent
  };
  // Expected outcomes: 11 entries are refused, while exactly 10 entries and a bare null are sent
  // unchanged. Refused too are a non-array, a string where a list belongs, truncated input, and
  // nesting past the depth limit, whether inside a rule or at top level. 9990 levels stay under
  // the limit.
  const Case cases[] = {
      {eleven, "maximum 10 policies allowed, got 11"},
      {ten, ""},
      {"null", ""},
      {R"({"rule":[]})",
       "invalid JSON in policy file: json: cannot unmarshal object into Go value of type "
       "[]cmd.Policy"},
      {R"([{"rule":"x"}])", "invalid JSON in policy file: json: cannot unmarshal string"},
      {"[", "invalid JSON in policy file: unexpected end of JSON input"},
      {"[{\"rule\":[" + Nested(100000, "{\"a\":", "}") + "]}]",
       "invalid JSON in policy file: exceeded max depth"},
      {Nested(1000000, "[", "]"), "invalid JSON in policy file: exceeded max depth"},
      // Deep but within the limit: read, copied and written back without trouble.
      {"[{\"rule\":[" + Nested(9990, "{\"a\":", "}") + "]}]", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.Write("p.json", c.content);
    FakeHttpServer server;
    server.SetDefault(Answer(200, R"({"message":"ok","count":10})"));
    auto r = RunZorv(Args({"policy", "set", "--file", path.string()}), PolicyEnv(server));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << c.content << r.err;
      ASSERT_EQ(server.requests().size(), 1u);
      // An accepted file reaches the server byte for byte.
      EXPECT_EQ(server.requests()[0].body, c.content);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("Error: " + c.error)) << r.err;
      // A refused file never produces a request.
      EXPECT_TRUE(server.requests().empty());
    }
  }
  FakeHttpServer server;
  // A missing file is reported with the open error and its path.
  auto r = RunZorv(Args({"policy", "set", "--file", "/nonexistent/p.json"}), PolicyEnv(server));
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to read policy file: open /nonexistent/p.json: no "
                        "such file or directory\n"))
      << r.err;
}

TEST(TestManagementPolicy, ValidationComesInOrder) {
  struct Case {
    std::vector<std::string> drop;
    std::string error;
  };
  // Each case drops one variable together with the next one checked, so the error shows the order:
  // account, org, project, repo, endpoint.
  const Case cases[] = {
      {{"KORVANE_ACCOUNT_ID", "KORVANE_ORG_ID"},
       "--account-id is required (or set KORVANE_ACCOUNT_ID env var)"},
      {{"KORVANE_ORG_ID", "KORVANE_PROJECT_ID"},
       "--org-id is required (or set KORVANE_ORG_ID env var)"},
      {{"KORVANE_PROJECT_ID", "CI_REPO_LINK"},
       "--project-id is required (or set KORVANE_PROJECT_ID env var)"},
      {{"CI_REPO_LINK", "KORVANE_QVD_SERVICE_ENDPOINT"},
       "--repo is required (or set CI_REPO_LINK env var)"},
      {{"KORVANE_QVD_SERVICE_ENDPOINT"},
       "--endpoint is required (or set KORVANE_QVD_SERVICE_ENDPOINT env var)"},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    Env env = PolicyEnv(server);
    for (const auto& k : c.drop) env.erase(k);
    auto r = RunZorv(Args({"policy", "get"}), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
  }
}

TEST(TestManagementPolicy, GetReencodesNumbersAndNestedObjects) {
  FakeHttpServer server;
  server.Enqueue(Answer(200, R"({"policies":[
    {"values":[[1.50,100,1e21,1e-7,9007199254740993]],"action":[{"z":1,"a":{"y":"<&>","b":null}}],
     "rule":["a"]},
    {"rule":[],"values":[]}
  ]})"));
  auto r = RunZorv(Args({"policy", "get"}), PolicyEnv(server));
  ASSERT_EQ(r.status, 0) << r.err;
  // Each policy prints its fields in a fixed order: rule, action, values. Keys inside nested
  // objects come out sorted (a before z, b before y). In the second policy, the empty values field
  // is omitted and the absent action prints as null.
  EXPECT_EQ(r.out,
            "Fetching policies for account=acc, org=o 1, project=p, "
            "repo=https://git.example.com/team/repo.git\n"
            "Found 2 policy(ies):\n"
            "[\n"
            "  {\n"
            "    \"rule\": [\n"
            "      \"a\"\n"
            "    ],\n"
            "    \"action\": [\n"
            "      {\n"
            "        \"a\": {\n"
            "          \"b\": null,\n"
            "          \"y\": \"\\u003c\\u0026\\u003e\"\n"
            "        },\n"
            "        \"z\": 1\n"
            "      }\n"
            "    ],\n"
            "    \"values\": [\n"
            "      [\n"
            "        1.5,\n"
            "        100,\n"
            "        1e+21,\n"
            "        1e-7,\n"
            "        9007199254740992\n"
            "      ]\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"rule\": [],\n"
            "    \"action\": null\n"
            "  }\n"
            "]\n");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].query, kPolicyQuery);
  EXPECT_EQ(reqs[0].body, "");
  // policy get sends a JSON content type even though its body is empty.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
}

TEST(TestManagementPolicy, GetRefusesAnAnswerNestedPastTheLimit) {
  FakeHttpServer server;
  // 100000 levels of arrays in the answer exceed the depth limit, so the command fails instead of
  // printing the policies.
  server.Enqueue(Answer(200, "{\"policies\":[{\"rule\":[" + Nested(100000, "[", "]") + "]}]}"));
  auto r = RunZorv(Args({"policy", "get"}), PolicyEnv(server));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exceeded max depth"), std::string::npos) << r.err;
}

TEST(TestManagementPolicy, GetWithoutPoliciesPrintsOnlyTheLogLine) {
  FakeHttpServer server;
  // Two answers for two runs, consumed in order: an empty list first, then a refusal.
  server.Enqueue(Answer(200, R"({"policies":[]})"));
  server.Enqueue(Answer(403, "denied"));
  auto r = RunZorv(Args({"policy", "get"}), PolicyEnv(server));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nNo policies found\n")) << r.out;
  r = RunZorv(Args({"policy", "get"}), PolicyEnv(server));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: request failed with status 403: denied\n")) << r.err;
}

TEST(TestManagementPolicy, EmptyKeySendsNoAuthHeader) {
  FakeHttpServer server;
  server.Enqueue(Answer(200, R"({"policies":[]})"));
  Env env = PolicyEnv(server);
  // With no token variable set, neither auth header is sent.
  env.erase("KORVANE_QVD_SERVICE_TOKEN");
  auto r = RunZorv(Args({"policy", "get"}), env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Korvane-Token"), std::nullopt);
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), std::nullopt);
}

}  // namespace
}  // namespace zorv
