#include "pkg/test-management/cmd/cmd.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_any.h"
#include "base/out.h"
#include "base/url.h"
#include "pkg/log/log.h"
#include "pkg/util/korvane/korvane.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::test_management::cmd {
namespace {

namespace cli = base::cli;
namespace http = base::http;
namespace json = base::json;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Sprintf;

bool DirectRoad() { return util::stepenv::ServiceRoad() == util::stepenv::Road::direct; }

Result<void> ExpectObject(const nlohmann::json& v, std::string_view go_type) {
  if (!v.is_object()) return Fail(json::TypeError(v, go_type));
  return {};
}

Result<void> ReadAnyList(const nlohmann::json& v, AnyList& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return Fail(json::TypeError(v, "[]interface {}"));
  std::vector<nlohmann::json> items;
  items.reserve(v.size());
  for (const auto& item : v) items.push_back(json::DeepCopy(item));
  out = std::move(items);
  return {};
}

void WriteAnyList(json::Writer& w, const AnyList& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) json::WriteUntyped(w, item);
  w.EndArray();
}

template <class T>
Result<void> ReadMarkedTest(const nlohmann::json& v, T& t, std::string_view go_type) {
  ZORV_CHECK(ExpectObject(v, go_type));
  ZORV_CHECK(json::ReadField(v, "test_id", t.TestID));
  ZORV_CHECK(json::ReadField(v, "test_name", t.TestName));
  ZORV_CHECK(json::ReadField(v, "class_name", t.ClassName));
  ZORV_CHECK(json::ReadField(v, "suite_name", t.SuiteName));
  return {};
}

// Decodes a whole answer body into `out`.
template <class T>
Result<void> Decode(std::string_view body, T& out) {
  nlohmann::json parsed = ZORV_TRY(json::Parse(body));
  return json::Read(parsed, out);
}

// --- flags -----------------------------------------------------------------------------------

// The persistent flags of the group.
struct GroupValues {
  std::string endpoint;
  std::string api_key;
};

// The identifiers every command sends; each command (the two policy commands together) has
// its own set.
struct Ids {
  std::string account;
  std::string org;
  std::string project;
  std::string repo;
};

void AddIdFlags(cli::Command& c, Ids* ids) {
  c.Flags().String(&ids->account, "account-id", "", util::stepenv::AccountID(),
                   "Korvane Account ID (env: KORVANE_ACCOUNT_ID)");
  c.Flags().String(&ids->org, "org-id", "", util::stepenv::OrgID(),
                   "Korvane Org ID (env: KORVANE_ORG_ID)");
  c.Flags().String(&ids->project, "project-id", "", util::stepenv::ProjectID(),
                   "Korvane Project ID (env: KORVANE_PROJECT_ID)");
  c.Flags().String(&ids->repo, "repo", "", GetRepoFromEnv(), "Repository URL (env: CI_REPO_LINK)");
}

// Fills the group's flags from the environment. The decoded key becomes the flag's value and
// never its default, so neither help nor the usage printed after an error can show it.
// The hook never fails: a text flag takes any value.
Result<void> FillFromEnvironment(cli::Command& cmd, const cli::Args&) {
  if (cli::Flag* f = cmd.LookupFlag("endpoint"); f && f->ValueText().empty()) {
    static_cast<void>(f->Set(util::stepenv::QvdServiceEndpoint()));
  }
  if (cli::Flag* f = cmd.LookupFlag("api-key"); f && f->ValueText().empty()) {
    const std::string token = util::stepenv::QvdServiceToken();
    if (!token.empty()) static_cast<void>(f->Set(util::korvane::DecodeFromBase64(token)));
  }
  return {};
}

// The nearest non-empty persistent flag `name` from `cmd` up, or "".
std::string NearestPersistent(const cli::Command& cmd, std::string_view name) {
  for (const cli::Command* c = &cmd; c; c = c->Parent()) {
    const cli::Flag* f = const_cast<cli::Command*>(c)->PersistentFlags().Lookup(name);
    if (f && !f->ValueText().empty()) return f->ValueText();
  }
  return "";
}

// --- validation and transport ----------------------------------------------------------------

Result<void> ValidateEndpoint(const cli::Command& cmd) {
  if (DirectRoad() && GetEndpoint(cmd).empty()) {
    return Fail("--endpoint is required (or set KORVANE_QVD_SERVICE_ENDPOINT env var)");
  }
  return {};
}

Result<void> ValidateMarking(const cli::Command& cmd, const Ids& ids) {
  if (ids.account.empty())
    return Fail("--account-id is required (or set KORVANE_ACCOUNT_ID env var)");
  if (ids.repo.empty()) return Fail("--repo is required (or set CI_REPO_LINK env var)");
  return ValidateEndpoint(cmd);
}

Result<void> ValidatePolicy(const cli::Command& cmd, const Ids& ids) {
  if (ids.account.empty())
    return Fail("--account-id is required (or set KORVANE_ACCOUNT_ID env var)");
  if (ids.org.empty()) return Fail("--org-id is required (or set KORVANE_ORG_ID env var)");
  if (ids.project.empty())
    return Fail("--project-id is required (or set KORVANE_PROJECT_ID env var)");
  if (ids.repo.empty()) return Fail("--repo is required (or set CI_REPO_LINK env var)");
  return ValidateEndpoint(cmd);
}

// "accountId=..&repo=..[&orgId=..][&projectId=..]": this order is what the service expects of
// the marking and listing calls, unlike the sorted policy query.
std::string MarkingQuery(const Ids& ids) {
  std::string q = "accountId=" + base::url::QueryEscape(ids.account) +
                  "&repo=" + base::url::QueryEscape(ids.repo);
  if (!ids.org.empty()) q += "&orgId=" + base::url::QueryEscape(ids.org);
  if (!ids.project.empty()) q += "&projectId=" + base::url::QueryEscape(ids.project);
  return q;
}

// One request of the marking and listing commands on the road KORVANE_INFRA chooses.
Result<http::Response> Send(const cli::Command& cmd, const Ids& ids, std::string_view method,
                            std::string_view path, std::string_view body) {
  const base::Context ctx = base::Context::Background();
  if (DirectRoad()) {
    const qvd_client::client::HTTPClient client =
        NewQvdClientWithConfig(cmd, ids.account, ids.org, ids.project, ids.repo);
    return client.Forward(ctx, method, path, body);
  }
  return ForwardViaEngineFunc()(ctx, method, path, body);
}

// --- set -------------------------------------------------------------------------------------

struct SetValues {
  Ids ids;
  std::string class_name;
  std::string test_name;
  std::string suite_name;
  std::string flaky;
  std::string quarantine;
};

// The texts of one of the two marks.
struct Mark {
  std::string_view path;
  std::string_view setting;  // "Setting %s status for %s::%s to %s"
  std::string_view make_failed;
  std::string_view status_failed;
  std::string_view parse_failed;
  std::string_view done;
};

constexpr Mark kFlakyMark{"/test-management/flaky?",
                          "Setting flaky status for %s::%s to %s",
                          "failed to make flaky request: %w",
                          "flaky request failed with status %d: %s",
                          "failed to parse flaky response: %w",
                          "Flaky: %s"};
constexpr Mark kQuarantineMark{"/test-management/quarantine?",
                               "Setting quarantine status for %s::%s to %s",
                               "failed to make quarantine request: %w",
                               "quarantine request failed with status %d: %s",
                               "failed to parse quarantine response: %w",
                               "Quarantine: %s"};

Result<void> SendMark(const cli::Command& cmd, const SetValues& v, const Mark& mark,
                      const std::string& value, const std::string& query) {
  TestMarkingRequest entry{v.class_name, v.test_name, v.suite_name,
                           value == "unmark" ? std::string("unset") : value};
  auto body = json::TryMarshal(std::vector<TestMarkingRequest>{std::move(entry)});
  if (!body) return Fail(Errorf("failed to marshal request body: %w", body.error()));
  log::Infof(mark.setting, v.class_name, v.test_name, value);
  auto res = Send(cmd, v.ids, "POST", std::string(mark.path) + query, *body);
  if (!res) return Fail(Errorf(mark.make_failed, res.error()));
  if (res->status_code != 200) {
    return Fail(Errorf(mark.status_failed, res->status_code, res->body));
  }
  TestMarkingResponse answer;
  if (auto d = Decode(res->body, answer); !d) return Fail(Errorf(mark.parse_failed, d.error()));
  log::Infof(mark.done, answer.Message);
  return {};
}

Result<void> RunSet(cli::Command& cmd, const SetValues& v) {
  ZORV_CHECK(ValidateMarking(cmd, v.ids));
  if (v.flaky.empty() && v.quarantine.empty()) {
    return Fail("at least one of --flaky or --quarantine must be specified");
  }
  ZORV_CHECK(ValidateStatus(v.flaky, "flaky"));
  ZORV_CHECK(ValidateStatus(v.quarantine, "quarantine"));
  const std::string query = MarkingQuery(v.ids);
  // The flaky mark goes first; a failed quarantine request leaves it in place.
  if (!v.flaky.empty()) ZORV_CHECK(SendMark(cmd, v, kFlakyMark, v.flaky, query));
  if (!v.quarantine.empty()) ZORV_CHECK(SendMark(cmd, v, kQuarantineMark, v.quarantine, query));
  return {};
}

// --- flaky get, quarantine get ---------------------------------------------------------------

template <class Response>
Result<void> RunList(cli::Command& cmd, const Ids& ids, std::string_view path,
                     std::string_view fetching, std::string_view found, std::string_view none) {
  ZORV_CHECK(ValidateMarking(cmd, ids));
  log::Infof(fetching, ids.account, base::url::Redact(ids.repo));
  auto res = Send(cmd, ids, "GET", std::string(path) + MarkingQuery(ids), "");
  if (!res) return Fail(Errorf("failed to make request: %w", res.error()));
  if (res->status_code != 200) {
    return Fail(Errorf("request failed with status %d: %s", res->status_code, res->body));
  }
  Response answer;
  if (auto d = Decode(res->body, answer); !d) {
    return Fail(Errorf("failed to parse response: %w", d.error()));
  }
  if (answer.Tests.empty()) {
    log::Infof(none);
    return {};
  }
  log::Infof(found, answer.Tests.size());
  for (const auto& t : answer.Tests) {
    if (!t.SuiteName.empty()) {
      base::out::Write(base::out::Stream::out,
                       Sprintf("  - %s::%s::%s\n", t.SuiteName, t.ClassName, t.TestName));
    } else {
      base::out::Write(base::out::Stream::out, Sprintf("  - %s::%s\n", t.ClassName, t.TestName));
    }
  }
  return {};
}

Result<void> RunFlakyGet(cli::Command& cmd, const Ids& ids) {
  return RunList<FlakyTestsResponse>(cmd, ids, "/test-management/flaky?",
                                     "Fetching flaky tests for account=%s, repo=%s",
                                     "Found %d flaky test(s):", "No flaky tests found");
}

Result<void> RunQuarantineGet(cli::Command& cmd, const Ids& ids) {
  return RunList<QuarantinedTestsResponse>(
      cmd, ids, "/test-management/quarantined?",
      "Fetching quarantined tests for account=%s, repo=%s",
      "Found %d quarantined test(s):", "No quarantined tests found");
}

// --- policy set, policy get ------------------------------------------------------------------

// One policy request on the road KORVANE_INFRA chooses.
Result<http::Response> SendPolicy(const cli::Command& cmd, std::string_view method,
                                  std::string_view path, std::string_view body) {
  const base::Context ctx = base::Context::Background();
  if (DirectRoad()) {
    return PolicyRequest(ctx, method, GetEndpoint(cmd) + std::string(path), body, GetAPIKey(cmd));
  }
  auto res = ForwardViaEngineFunc()(ctx, method, path, body);
  if (!res) return Fail(Errorf("failed to make request: %w", res.error()));
  return res;
}

Result<std::string> ReadPolicyFile(const std::string& file) {
  if (file != "-") return base::fs::ReadFile(file);
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::SysError("read", "/dev/stdin", errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void> RunPolicySet(cli::Command& cmd, const Ids& ids, const std::string& file) {
  ZORV_CHECK(ValidatePolicy(cmd, ids));
  auto data = ReadPolicyFile(file);
  if (!data) return Fail(Errorf("failed to read policy file: %w", data.error()));
  std::vector<Policy> policies;
  if (auto d = Decode(*data, policies); !d) {
    return Fail(Errorf("invalid JSON in policy file: %w", d.error()));
  }
  if (policies.size() > 10) {
    return Fail(Errorf("maximum 10 policies allowed, got %d", policies.size()));
  }
  log::Infof("Setting %d policy(ies) for account=%s, org=%s, project=%s, repo=%s", policies.size(),
             ids.account, ids.org, ids.project, base::url::Redact(ids.repo));
  // The file goes out unchanged: the service, not this program, owns the policy format.
  auto res = SendPolicy(cmd, "PUT", PolicyPath(ids.account, ids.org, ids.project, ids.repo), *data);
  if (!res) return Fail(std::move(res).error());
  if (res->status_code != 200) {
    return Fail(Errorf("request failed with status %d: %s", res->status_code, res->body));
  }
  PolicyOperationResponse answer;
  if (auto d = Decode(res->body, answer); !d) {
    return Fail(Errorf("failed to parse response: %w", d.error()));
  }
  log::Infof("Success: %s", answer.Message);
  return {};
}

Result<void> RunPolicyGet(cli::Command& cmd, const Ids& ids) {
  ZORV_CHECK(ValidatePolicy(cmd, ids));
  log::Infof("Fetching policies for account=%s, org=%s, project=%s, repo=%s", ids.account, ids.org,
             ids.project, base::url::Redact(ids.repo));
  auto res = SendPolicy(cmd, "GET", PolicyPath(ids.account, ids.org, ids.project, ids.repo), "");
  if (!res) return Fail(std::move(res).error());
  if (res->status_code != 200) {
    return Fail(Errorf("request failed with status %d: %s", res->status_code, res->body));
  }
  PoliciesResponse answer;
  if (auto d = Decode(res->body, answer); !d) {
    return Fail(Errorf("failed to parse response: %w", d.error()));
  }
  if (answer.Policies.empty()) {
    log::Infof("No policies found");
    return {};
  }
  log::Infof("Found %d policy(ies):", answer.Policies.size());
  auto text = FormatPolicies(answer.Policies);
  if (!text) return Fail(Errorf("failed to format policies: %w", text.error()));
  base::out::Write(base::out::Stream::out, *text + "\n");
  return {};
}

// --- the policy client -----------------------------------------------------------------------

// "Put", "Get": the method as the client's error texts name it.
std::string ErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// host:port with the scheme's default port filled in, host lower-cased.
std::string CanonicalAddr(const base::url::URL& u) {
  std::string host = u.host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string port = u.port;
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return host + ":" + port;
}

// Sends one exchange and keeps whatever body arrived, also when the body was cut short: the
// status and the part that came are still the service's answer.
// An answer longer than its limit is no answer.
Result<http::Response> Exchange(const http::Client& client, const base::Context& ctx,
                                const http::Request& req) {
  std::optional<http::Response> head;
  std::string body;
  auto res = client.Stream(ctx, req, [&](const http::Response& h) -> http::BodySink {
    head = h;
    return [&body](std::string_view chunk) {
      body.append(chunk);
      return true;
    };
  });
  if (!res) {
    if (!head || res.error().As<http::BodyTooLarge>()) return Fail(std::move(res).error());
    res = std::move(*head);
  }
  res->body = std::move(body);
  return res;
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

void TestMarkingRequest::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("class_name", ClassName);
  w.Field("test_name", TestName);
  if (!SuiteName.empty()) w.Field("suite_name", SuiteName);
  w.Field("marking", Marking);
  w.EndObject();
}

Result<void> TestMarkingResponse::ReadJSON(const nlohmann::json& v) {
  ZORV_CHECK(ExpectObject(v, "cmd.TestMarkingResponse"));
  ZORV_CHECK(json::ReadField(v, "updated", Updated));
  ZORV_CHECK(json::ReadField(v, "message", Message));
  return {};
}

Result<void> FlakyMarkedTest::ReadJSON(const nlohmann::json& v) {
  return ReadMarkedTest(v, *this, "cmd.FlakyMarkedTest");
}

Result<void> QuarantinedMarkedTest::ReadJSON(const nlohmann::json& v) {
  return ReadMarkedTest(v, *this, "cmd.QuarantinedMarkedTest");
}

Result<void> FlakyTestsResponse::ReadJSON(const nlohmann::json& v) {
  ZORV_CHECK(ExpectObject(v, "cmd.FlakyTestsResponse"));
  return json::ReadField(v, "tests", Tests);
}

Result<void> QuarantinedTestsResponse::ReadJSON(const nlohmann::json& v) {
  ZORV_CHECK(ExpectObject(v, "cmd.QuarantinedTestsResponse"));
  return json::ReadField(v, "tests", Tests);
}

Result<void> Policy::ReadJSON(const nlohmann::json& v) {
  ZORV_CHECK(ExpectObject(v, kGoTypeName));
  if (const nlohmann::json* m = json::Find(v, "rule")) ZORV_CHECK(ReadAnyList(*m, Rule));
  if (const nlohmann::json* m = json::Find(v, "action")) ZORV_CHECK(ReadAnyList(*m, Action));
  if (const nlohmann::json* m = json::Find(v, "values")) {
    if (m->is_null()) {
      Values.clear();
    } else if (!m->is_array()) {
      return Fail(json::TypeError(*m, "[][]interface {}"));
    } else {
      std::vector<AnyList> values(m->size());
      for (size_t i = 0; i < m->size(); ++i) ZORV_CHECK(ReadAnyList((*m)[i], values[i]));
      Values = std::move(values);
    }
  }
  return {};
}

void Policy::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("rule");
  WriteAnyList(w, Rule);
  w.Key("action");
  WriteAnyList(w, Action);
  if (!Values.empty()) {
    w.Key("values");
    w.BeginArray();
    for (const auto& list : Values) WriteAnyList(w, list);
    w.EndArray();
  }
  w.EndObject();
}

Result<void> PoliciesResponse::ReadJSON(const nlohmann::json& v) {
  ZORV_CHECK(ExpectObject(v, "cmd.PoliciesResponse"));
  return json::ReadField(v, "policies", Policies);
}

Result<void> PolicyOperationResponse::ReadJSON(const nlohmann::json& v) {
  ZORV_CHECK(ExpectObject(v, "cmd.PolicyOperationResponse"));
  ZORV_CHECK(json::ReadField(v, "message", Message));
  ZORV_CHECK(json::ReadField(v, "count", Count));
  return {};
}

// --- helpers ---------------------------------------------------------------------------------

std::string GetRepoFromEnv() {
  std::string repo = util::stepenv::RepoLink();
  if (repo.empty()) repo = util::stepenv::QuazoRemoteURL();
  if (!repo.empty() && !repo.ends_with(".git")) repo += ".git";
  return repo;
}

std::string GetEndpoint(const cli::Command& cmd) {
  std::string endpoint = NearestPersistent(cmd, "endpoint");
  if (!endpoint.empty()) return endpoint;
  return util::stepenv::QvdServiceEndpoint();
}

std::string GetAPIKey(const cli::Command& cmd) {
  std::string key = NearestPersistent(cmd, "api-key");
  if (!key.empty()) return key;
  return util::korvane::DecodeFromBase64(util::stepenv::QvdServiceToken());
}

Result<void> ValidateStatus(std::string_view value, std::string_view flag) {
  if (value.empty() || value == "true" || value == "false" || value == "unmark") return {};
  return Fail(Errorf("--%s must be 'true', 'false', or 'unmark'", flag));
}

bool IsPAT(std::string_view key) {
  const std::string_view prefix = qvd_client::client::kPATPrefix;
  if (key.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != prefix[i]) return false;
  }
  return true;
}

qvd_client::client::HTTPClient NewQvdClientWithConfig(const cli::Command& cmd,
                                                      std::string_view account,
                                                      std::string_view org,
                                                      std::string_view project,
                                                      std::string_view repo) {
  return qvd_client::client::NewHTTPClient(
      GetEndpoint(cmd), GetAPIKey(cmd), account, org, project, "", "", "", repo, "", "",
      qvd_client::client::TLSVerify::verify, util::stepenv::AdditionalCertsDir(), "", "",
      util::stepenv::ParentUniqueID());
}

std::string PolicyPath(std::string_view account, std::string_view org, std::string_view project,
                       std::string_view repo) {
  return "/test-management/policies?accountId=" + base::url::QueryEscape(account) +
         "&orgId=" + base::url::QueryEscape(org) + "&projectId=" + base::url::QueryEscape(project) +
         "&repo=" + base::url::QueryEscape(repo);
}

Result<std::string> FormatPolicies(const std::vector<Policy>& policies) {
  return json::TryMarshalIndent(policies, "", "  ");
}

// --- transport -------------------------------------------------------------------------------

Result<http::Response> ForwardViaEngine(const base::Context& ctx, std::string_view method,
                                        std::string_view path, std::string_view body,
                                        const util::grpc::client::Options& options) {
  auto client = util::grpc::client::NewQvdProxyClient(options);
  if (!client) return Fail(Errorf("failed to create QVD proxy client: %w", client.error()));
  log::Infof("Forwarding test-management request via engine gRPC: %s %s", method, path);
  cienginepb::ForwardRequest request;
  request.set_method(std::string(method));
  request.set_path(std::string(path));
  request.set_body(std::string(body));
  auto answer = (*client)->Client().Forward(ctx, request);
  static_cast<void>((*client)->CloseConn());  // closing a gRPC channel cannot fail
  if (!answer) return Fail(Errorf("failed to forward request via engine: %w", answer.error()));
  http::Response response;
  response.status_code = answer->status_code();
  response.status = std::string(http::StatusText(answer->status_code()));
  response.body = answer->body();
  return response;
}

ForwardFunc& ForwardViaEngineFunc() {
  static ForwardFunc func = [](const base::Context& ctx, std::string_view method,
                               std::string_view path, std::string_view body) {
    return ForwardViaEngine(ctx, method, path, body);
  };
  return func;
}

Result<http::Response> PolicyRequest(const base::Context& ctx, std::string_view method,
                                     std::string_view url, std::string_view body,
                                     std::string_view key) {
  auto parsed = base::url::ParseReference(url);
  if (!parsed) return Fail(Errorf("failed to create request: %w", parsed.error()));

  http::ClientOptions options;
  options.redirects = http::Redirects::none;
  options.timeout = std::chrono::seconds(30);
  const http::Client client(options);

  http::Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.body = std::string(body);
  req.body_limit = http::kMaxHeldBody;
  req.headers.Set("Content-Type", "application/json");
  if (!key.empty()) req.headers.Set(IsPAT(key) ? "x-api-key" : "x-korvane-token", std::string(key));

  const std::string op = ErrorOp(method);
  int redirects = 0;
  while (true) {
    auto res = Exchange(client, ctx, req);
    if (!res) return Fail(Errorf("failed to make request: %w", res.error()));
    const int code = res->status_code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::optional<std::string> location = res->headers.Get("Location");
    if (!redirect || !location || location->empty()) return res;

    auto current = base::url::Parse(req.url);
    auto ref = base::url::ParseReference(*location);
    if (!current || !ref) {
      const base::Error& cause = !current ? current.error() : ref.error();
      return Fail(Errorf("failed to make request: %w",
                         Errorf("%s %s: failed to parse Location header %q: %v", op,
                                base::Quote(req.url), *location, cause)));
    }
    if (redirects == kMaxPolicyRedirects) {
      return Fail(Errorf("failed to make request: %w",
                         Errorf("%s %s: stopped after %d redirects", op, base::Quote(*location),
                                kMaxPolicyRedirects)));
    }
    ++redirects;
    const base::url::URL next = base::url::ResolveReference(*current, *ref);
    if (CanonicalAddr(next) != CanonicalAddr(*current) ||
        (current->scheme == "https" && next.scheme == "http")) {
      // The key is for the service it was given for, not for wherever a redirect points.
      for (const char* name : {"X-Api-Key", "X-Korvane-Token", "Authorization", "Cookie"}) {
        req.headers.Del(name);
      }
    }
    if ((code == 301 || code == 302 || code == 303) && req.method != "GET" &&
        req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
    }
    req.url = next.String();
  }
}

// --- the command tree ------------------------------------------------------------------------

std::unique_ptr<cli::Command> NewTestManagementCommand() {
  auto group_values = std::make_shared<GroupValues>();
  auto group = std::make_unique<cli::Command>("test-management [command]");
  group->SetShort("Korvane Test Management - Manage test quarantine and flaky status");
  group->SetLong(
      "Manage test quarantine, flaky status and test management policies on the Korvane test\n"
      "intelligence service.\n"
      "\n"
      "Every flag falls back to an environment variable:\n"
      "  --endpoint     KORVANE_QVD_SERVICE_ENDPOINT\n"
      "  --api-key      KORVANE_QVD_SERVICE_TOKEN (base64 encoded)\n"
      "  --account-id   KORVANE_ACCOUNT_ID\n"
      "  --org-id       KORVANE_ORG_ID\n"
      "  --project-id   KORVANE_PROJECT_ID\n"
      "  --repo         CI_REPO_LINK\n"
      "\n"
      "Examples:\n"
      "  # Configure through the environment\n"
      "  export KORVANE_QVD_SERVICE_ENDPOINT=https://app.korvane.io/qvd\n"
      "  export KORVANE_QVD_SERVICE_TOKEN=<base64 encoded token>\n"
      "  export KORVANE_ACCOUNT_ID=<account id>\n"
      "  export KORVANE_ORG_ID=<org id>\n"
      "  export KORVANE_PROJECT_ID=<project id>\n"
      "  export CI_REPO_LINK=https://github.com/org/repo.git\n"
      "\n"
      "  # Mark a test as flaky\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=true\n"
      "\n"
      "  # Quarantine a test\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--quarantine=true\n"
      "\n"
      "  # Set both marks at once\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=true --quarantine=true\n"
      "\n"
      "  # List flaky tests\n"
      "  zorv test-management flaky get\n"
      "\n"
      "  # List quarantined tests\n"
      "  zorv test-management quarantine get");
  // The hook holds the group's flag values, so they live as long as the group.
  group->SetPersistentPreRun(
      [group_values](const base::Context&, cli::Command& cmd, const cli::Args& args) {
        return FillFromEnvironment(cmd, args);
      });
  group->PersistentFlags().String(&group_values->endpoint, "endpoint", "", "",
                                  "QVD Service endpoint URL (env: KORVANE_QVD_SERVICE_ENDPOINT)");
  group->PersistentFlags().String(
      &group_values->api_key, "api-key", "", "",
      "Korvane API key for authentication (env: KORVANE_QVD_SERVICE_TOKEN, base64 encoded); "
      "prefer the environment variable");

  // set
  auto set_values = std::make_shared<SetValues>();
  auto set = std::make_unique<cli::Command>("set");
  set->SetShort("Set quarantine or flaky status on a test");
  set->SetLong(
      "Set quarantine or flaky status on a test.\n"
      "\n"
      "Each of --flaky and --quarantine takes one of:\n"
      "  true     mark the test\n"
      "  false    clear the mark\n"
      "  unmark   remove the marking altogether\n"
      "\n"
      "Either mark, or both, can be given in one call.\n"
      "\n"
      "Examples:\n"
      "  # Mark a test as flaky\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=true\n"
      "\n"
      "  # Quarantine a test of a suite\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--suite-name MySuite --quarantine=true\n"
      "\n"
      "  # Set both marks\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=false --quarantine=true\n"
      "\n"
      "  # Remove the flaky marking\n"
      "  zorv test-management set --class-name com.example.MyTest --test-name testMethod "
      "--flaky=unmark");
  AddIdFlags(*set, &set_values->ids);
  set->Flags()
      .String(&set_values->class_name, "class-name", "", "", "Test class name (required)")
      .MarkRequired();
  set->Flags()
      .String(&set_values->test_name, "test-name", "", "", "Test method name (required)")
      .MarkRequired();
  set->Flags().String(&set_values->suite_name, "suite-name", "", "", "Test suite name (optional)");
  set->Flags().String(&set_values->flaky, "flaky", "", "",
                      "Flaky status: 'true', 'false', or 'unmark'");
  set->Flags().String(&set_values->quarantine, "quarantine", "", "",
                      "Quarantine status: 'true', 'false', or 'unmark'");
  set->SetRun([set_values](const base::Context&, cli::Command& cmd,
                           const cli::Args&) -> Result<void> { return RunSet(cmd, *set_values); });

  // quarantine get
  auto quarantine_ids = std::make_shared<Ids>();
  auto quarantine = std::make_unique<cli::Command>("quarantine [command]");
  quarantine->SetShort("Get quarantined tests");
  quarantine->SetLong(
      "Get quarantine status on tests. To set quarantine status, use 'zorv test-management set "
      "--quarantine=true/false'.");
  auto quarantine_get = std::make_unique<cli::Command>("get");
  quarantine_get->SetShort("Get all quarantined tests");
  quarantine_get->SetLong(
      "List all quarantined tests for a given account and repository.\n"
      "\n"
      "Example:\n"
      "  zorv test-management quarantine get --account-id <account id> --repo "
      "https://github.com/org/repo.git");
  AddIdFlags(*quarantine_get, quarantine_ids.get());
  quarantine_get->SetRun(
      [quarantine_ids](const base::Context&, cli::Command& cmd, const cli::Args&) -> Result<void> {
        return RunQuarantineGet(cmd, *quarantine_ids);
      });
  quarantine->AddCommand(std::move(quarantine_get));

  // flaky get
  auto flaky_ids = std::make_shared<Ids>();
  auto flaky = std::make_unique<cli::Command>("flaky [command]");
  flaky->SetShort("Get flaky tests");
  flaky->SetLong(
      "Get flaky status on tests. To set flaky status, use 'zorv test-management set "
      "--flaky=true/false'.");
  auto flaky_get = std::make_unique<cli::Command>("get");
  flaky_get->SetShort("Get all flaky tests");
  flaky_get->SetLong(
      "List all flaky tests for a given account and repository.\n"
      "\n"
      "Example:\n"
      "  zorv test-management flaky get --account-id <account id> --repo "
      "https://github.com/org/repo.git");
  AddIdFlags(*flaky_get, flaky_ids.get());
  flaky_get->SetRun(
      [flaky_ids](const base::Context&, cli::Command& cmd, const cli::Args&) -> Result<void> {
        return RunFlakyGet(cmd, *flaky_ids);
      });
  flaky->AddCommand(std::move(flaky_get));

  // policy set, policy get: one set of ids for both
  auto policy_ids = std::make_shared<Ids>();
  auto policy_file = std::make_shared<std::string>();
  auto policy = std::make_unique<cli::Command>("policy [command]");
  policy->SetShort("Manage test quillance policies");
  policy->SetLong(
      "Set or get test quillance policies for a repository. Policies define automated rules for "
      "test management.");
  auto policy_set = std::make_unique<cli::Command>("set");
  policy_set->SetShort("Set policies for a repository");
  policy_set->SetLong(
      "Set or update the test management policies of a repository. The policies given replace\n"
      "all existing ones.\n"
      "\n"
      "Policies are a JSON array of objects, each with:\n"
      "  \"rule\"     array of conditions that trigger the policy\n"
      "  \"action\"   array of actions to execute when the conditions are met\n"
      "  \"values\"   optional array of value arrays that fill the \"?\" placeholders in rule\n"
      "             conditions\n"
      "\n"
      "At most 10 policies are allowed per repository.\n"
      "\n"
      "Examples:\n"
      "  # From a file\n"
      "  zorv test-management policy set --file policies.json\n"
      "\n"
      "  # From standard input\n"
      "  cat policies.json | zorv test-management policy set --file=-");
  AddIdFlags(*policy_set, policy_ids.get());
  policy_set->Flags()
      .String(policy_file.get(), "file", "", "",
              "JSON file containing policies (use '-' for stdin)")
      .MarkRequired();
  policy_set->SetRun([policy_ids, policy_file](const base::Context&, cli::Command& cmd,
                                               const cli::Args&) -> Result<void> {
    return RunPolicySet(cmd, *policy_ids, *policy_file);
  });
  auto policy_get = std::make_unique<cli::Command>("get");
  policy_get->SetShort("Get policies for a repository");
  policy_get->SetLong(
      "List all test management policies for a given account, org, project and repository.\n"
      "\n"
      "Example:\n"
      "  zorv test-management policy get --account-id <account id> --org-id <org id> "
      "--project-id <project id> --repo https://github.com/org/repo.git");
  AddIdFlags(*policy_get, policy_ids.get());
  policy_get->SetRun(
      [policy_ids](const base::Context&, cli::Command& cmd, const cli::Args&) -> Result<void> {
        return RunPolicyGet(cmd, *policy_ids);
      });
  policy->AddCommand(std::move(policy_set));
  policy->AddCommand(std::move(policy_get));

  group->AddCommand(std::move(set));
  group->AddCommand(std::move(quarantine));
  group->AddCommand(std::move(flaky));
  group->AddCommand(std::move(policy));
  return group;
}

}  // namespace zorv::test_management::cmd
