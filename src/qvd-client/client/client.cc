/*
 * Builds the client of the test-selection service and carries out its calls. NewHTTPClient copies
 * the run's identifiers, loads an mTLS pair from base64 text or from files, loads extra roots from
 * a directory, and makes a dedicated HTTP client only when TLS settings call for one. Each
 * operation checks the fields it needs, builds its URL with Query and passes it to Exchange or
 * ExchangeNoAnswer. Those send it once or, under an exponential back-off, through Retry and
 * RetryJSON, with every attempt going through DoJSON or Open. A failed status becomes an Error
 * carrying the status code and the service's message.
 */
#include "qvd-client/client/client.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <thread>

#include "base/b64.h"
#include "base/backoff.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/out.h"
#include "base/url.h"
#include "qvd-client/client/certs.h"

namespace zorv::qvd_client::client {

namespace http = base::http;
namespace json = base::json;
namespace mtypes = morvelant::types;
using base::Context;
using base::Fail;
using base::Result;

namespace {

using namespace std::chrono_literals;

// Back-off limits handed to base::ExponentialBackOff by the retried operations below.
constexpr auto kFiveMinutes = std::chrono::minutes(5);
constexpr auto kTenMinutes = std::chrono::minutes(10);
constexpr auto kFortyFiveMinutes = std::chrono::minutes(45);

// --- waiting ---------------------------------------------------------------------------------

class RealRetryClock : public RetryClock {
 public:
  // A steady clock, so changes to the wall clock neither shorten nor stretch a back-off.
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  void Sleep(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
  double Random() const override { return base::RandomUnit(); }
};

// The replaced clock when the client has one, else one real clock shared by every client without
// its own.
const RetryClock& ClockOf(const HTTPClient& c) {
  static const RealRetryClock real;
  return c.Clock ? *c.Clock : real;
}

// Both lambdas capture `clock` by reference, so the back-off must not outlive it; every caller
// keeps the back-off local to one call.
base::ExponentialBackOff NewBackOff(const RetryClock& clock, std::chrono::nanoseconds limit) {
  return base::ExponentialBackOff(
      limit, [&clock] { return clock.Now(); }, [&clock] { return clock.Random(); });
}

// True for anything stat can reach that is not a directory, so a missing path or a directory never
// triggers a key-pair load.
bool IsRegularish(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Directory entries in name order, as the listing of a certificates directory reads them.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    const int err = errno;
    // A path that is not a directory is reported as a listing failure, and any other open failure
    // as an open failure, both with the path and errno.
    if (err == ENOTDIR) return Fail(base::SysError("readdirent", dir, err));
    return Fail(base::SysError("open", dir, err));
  }
  std::vector<std::string> names;
  // errno is cleared first because readdir returns null both at the end and on error; only a
  // nonzero errno afterwards means the listing failed.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(base::SysError("readdirent", dir, err));
  // Plain byte order, so entries are tried in the same order on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// The certificate is decoded before the key, so a bad certificate is reported even when the key is
// also bad; the decoded PEM texts then go to X509KeyPair.
Result<certs::KeyPair> KeyPairFromBase64(std::string_view b64_cert, std::string_view b64_key) {
  auto cert = base::DecodeStdBase64(b64_cert);
  if (!cert) return Fail(base::Errorf("failed to decode base64 certificate: %w", cert.error()));
  auto key = base::DecodeStdBase64(b64_key);
  if (!key) return Fail(base::Errorf("failed to decode base64 key: %w", key.error()));
  return certs::X509KeyPair(*cert, *key);
}

// --- requests --------------------------------------------------------------------------------

const http::Client& DefaultHTTPClient() {
  // Built once from default options and shared by every client without its own.
  static const http::Client client{http::ClientOptions{}};
  return client;
}

const http::Client& HTTPOf(const HTTPClient& c) {
  return c.Client ? *c.Client : DefaultHTTPClient();
}

// Only the lowercased copy is tested against kPATPrefix, and either header carries the token
// exactly as given. A token with that prefix goes in x-api-key, any other in the other token
// header.
void SetAuthHeader(const HTTPClient& c, http::Headers& headers) {
  std::string lower = c.Token;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lower.starts_with(kPATPrefix)) {
    headers.Set("x-api-key", c.Token);
  } else {
    headers.Set("X-Korvane-Token", c.Token);
  }
}

// What one attempt, or a whole retried exchange, ended with. Both may be set (a failed answer
// in JSON mode, or an answer when the context ended); neither being set cannot happen, but
// every reader checks for the answer before using it.
struct Outcome {
  std::optional<http::Response> response;
  std::optional<base::Error> error;
};

// Decodes a success body into the caller's answer record; null when there is none.
using Decoder = std::function<Result<void>(const std::string& body)>;

// The error of a failed answer: the status text for an empty body, else an Error with the
// message the body carries, or with the whole body when it is not such a record.
base::Error AnswerError(const http::Response& r) {
  if (r.body.empty()) return base::Error(std::string(http::StatusText(r.status_code)));
  auto parsed = json::Parse(r.body);
  // Only an object or null may be a service error record, and both code and message must be
  // readable. The record's code is then discarded in favour of the HTTP status. Example: a 404
  // whose record says message "no such build" yields Error{404, "no such build"}.
  if (parsed && (parsed->is_object() || parsed->is_null())) {
    int code = 0;
    std::string message;
    if (json::ReadField(*parsed, "code", code) && json::ReadField(*parsed, "message", message)) {
      return Error{r.status_code, message}.ToError();
    }
  }
  return Error{r.status_code, r.body}.ToError();
}

// A raw request: authentication only, the answer unread and its status unexamined.
Outcome Open(const HTTPClient& c, const Context& ctx, const std::string& url,
             std::string_view method, std::string_view body, bool authenticate = true) {
  // Takes no request id and no decoder, so the caller must read the status itself.
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.body = std::string(body);
  if (authenticate) SetAuthHeader(c, req.headers);
  auto res = HTTPOf(c).Do(ctx, req);
  // A transport failure leaves the response empty, which RetryWait treats as retriable unless the
  // error is permanent.
  if (!res) return {std::nullopt, std::move(res).error()};
  return {std::move(*res), std::nullopt};
}

// A JSON request: body (already encoded), authentication, request id. It is made once and sent
// as often as the attempts need, so a large body is never copied.
http::Request JSONRequest(const HTTPClient& c, const std::string& url, std::string_view method,
                          std::string_view request_id, std::optional<std::string> body) {
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  if (body) req.body = std::move(*body);
  SetAuthHeader(c, req.headers);
  // Callers pass the commit sha or an empty string, and an empty id sends no header.
  if (!request_id.empty()) req.headers.Set("X-Request-ID", std::string(request_id));
  return req;
}

// One attempt of a JSON request: a failed status becomes the error, a success body is handed
// to `decode`.
Outcome DoJSON(const HTTPClient& c, const Context& ctx, const http::Request& req,
               const Decoder& decode) {
  auto res = HTTPOf(c).Do(ctx, req);
  if (!res) return {std::nullopt, std::move(res).error()};
  Outcome out{std::move(*res), std::nullopt};
  const http::Response& r = *out.response;
  // A 204 carries no body, so it succeeds without decoding and the caller's answer keeps its
  // default value.
  if (r.status_code == 204) return out;
  // Redirects and failures alike count as errors here. The response stays set, so the retry logic
  // can still see the status.
  if (r.status_code >= 300) {
    out.error = AnswerError(r);
    return out;
  }
  if (decode) {
    // A body that does not decode turns a 2xx into an error, and RetryWait never retries it
    // because a response exists.
    if (auto d = decode(r.body); !d) out.error = std::move(d).error();
  }
  return out;
}

// json sends a prepared request through DoJSON with status checks and decoding; raw sends through
// Open and leaves the status alone.
enum class Mode { json, raw };
enum class RetryOn { transport, server_errors };

// How an exchange is attempted: once, or under a back-off whose limit retries either transport
// failures only or 5xx answers too. kOnce leaves the limit at zero, unused.
struct Attempts {
  enum class Kind { once, transport, server_errors } kind;
  std::chrono::nanoseconds limit{0};
};
constexpr Attempts kOnce{Attempts::Kind::once};
constexpr Attempts Transport(std::chrono::nanoseconds limit) {
  return {Attempts::Kind::transport, limit};
}
constexpr Attempts ServerErrors(std::chrono::nanoseconds limit) {
  return {Attempts::Kind::server_errors, limit};
}

// Whether an attempt's outcome calls for another; the wait before it when it does.
std::optional<std::chrono::nanoseconds> RetryWait(const Outcome& out, RetryOn retry_on,
                                                  base::ExponentialBackOff& backoff) {
  // Every attempt consumes one back-off step, even one that will not be retried; an empty wait
  // means the limit is used up.
  const auto wait = backoff.NextBackOff();
  // A request refused before it was sent would be refused again.
  const bool refused = out.error && out.error->Is(base::ErrorKind::permanent);
  // Example: a 503 is retried under server_errors but returned under transport, and a 404 never is
  // retried. A connection failure is retried under both.
  const bool retriable =
      (!out.response && !refused) ||
      (retry_on == RetryOn::server_errors && out.response && out.response->status_code >= 500);
  if (!retriable || !wait) return std::nullopt;
  return *wait;
}

// Attempts under a fresh back-off: transport failures are always retried, answers of 500 or
// more when asked. When the back-off runs out on such answers the last one is kept (with its
// error in JSON mode), so a caller can still report what the service said.
// RetryJSON takes one prepared JSON request, which every attempt sends as it is.
Outcome RetryJSON(const HTTPClient& c, const Context& ctx, const http::Request& request,
                  const Decoder& decode, RetryOn retry_on, std::chrono::nanoseconds limit) {
  const RetryClock& clock = ClockOf(c);
  base::ExponentialBackOff backoff = NewBackOff(clock, limit);
  while (true) {
    Outcome out = DoJSON(c, ctx, request, decode);
    // The context is checked after each attempt, so a cancellation returns its error together with
    // whatever answer that attempt got, before any further wait.
    if (auto done = ctx.Err()) return {std::move(out.response), std::move(*done)};
    const auto wait = RetryWait(out, retry_on, backoff);
    if (!wait) return out;
    // The wait runs on the client's clock, so a replaced clock decides how long retries pause.
    clock.Sleep(*wait);
  }
}

Outcome Retry(const HTTPClient& c, const Context& ctx, const std::string& url,
              std::string_view method, std::string_view request_id, std::optional<std::string> body,
              const Decoder& decode, Mode mode, RetryOn retry_on, std::chrono::nanoseconds limit) {
  // JSON mode prepares one request and reuses it. Raw mode below rebuilds the request for every
  // attempt through Open, with no request id and no status check, so the caller reads the final
  // status afterwards.
  if (mode == Mode::json) {
    return RetryJSON(c, ctx, JSONRequest(c, url, method, request_id, std::move(body)), decode,
                     retry_on, limit);
  }
  const RetryClock& clock = ClockOf(c);
  base::ExponentialBackOff backoff = NewBackOff(clock, limit);
  while (true) {
    // An empty body is sent when none was given.
    Outcome out = Open(c, ctx, url, method, body.value_or(""));
    if (auto done = ctx.Err()) return {std::move(out.response), std::move(*done)};
    const auto wait = RetryWait(out, retry_on, backoff);
    if (!wait) return out;
    clock.Sleep(*wait);
  }
}

// Runs an exchange with the given attempts and decodes the answer into T.
template <class T>
Result<T> Exchange(const HTTPClient& c, const Context& ctx, std::string_view method,
                   const std::string& url, std::string_view request_id,
                   std::optional<std::string> body, Attempts attempts) {
  // The decoder writes into `answer` by reference, so a 204 returns it value-initialized.
  T answer{};
  const Decoder decode = [&answer](const std::string& text) -> Result<void> {
    nlohmann::json parsed = ZORV_TRY(json::Parse(text));
    return json::Read(parsed, answer);
  };
  Outcome out;
  // kOnce sends a single attempt with no back-off; the other kinds choose which failures Retry
  // repeats within their limit.
  if (attempts.kind == Attempts::Kind::once) {
    out = DoJSON(c, ctx, JSONRequest(c, url, method, request_id, std::move(body)), decode);
  } else {
    const RetryOn on = attempts.kind == Attempts::Kind::server_errors ? RetryOn::server_errors
                                                                      : RetryOn::transport;
    out = Retry(c, ctx, url, method, request_id, std::move(body), decode, Mode::json, on,
                attempts.limit);
  }
  // An error wins over a response, so a failed answer is never returned as a value.
  if (out.error) return Fail(std::move(*out.error));
  if (!out.response) return Fail("no answer from the test-selection service");
  return answer;
}

// As Exchange but without a decoder, so any 2xx body is ignored.
Result<void> ExchangeNoAnswer(const HTTPClient& c, const Context& ctx, std::string_view method,
                              const std::string& url, std::string_view request_id,
                              std::optional<std::string> body, Attempts attempts) {
  Outcome out;
  if (attempts.kind == Attempts::Kind::once) {
    out = DoJSON(c, ctx, JSONRequest(c, url, method, request_id, std::move(body)), nullptr);
  } else {
    const RetryOn on = attempts.kind == Attempts::Kind::server_errors ? RetryOn::server_errors
                                                                      : RetryOn::transport;
    out = Retry(c, ctx, url, method, request_id, std::move(body), nullptr, Mode::json, on,
                attempts.limit);
  }
  if (out.error) return Fail(std::move(*out.error));
  if (!out.response) return Fail("no answer from the test-selection service");
  return {};
}

// The query of a request: keys in the order added, values escaped as query components.
class Query {
 public:
  // The URL starts from the endpoint and path; keys go in unescaped and values escaped. Example:
  // Add("a", "1").Add("b", 2) on path "/x" appends "?a=1&b=2".
  Query(const HTTPClient& c, std::string_view path) : url_(c.Endpoint) { url_.append(path); }
  Query& Add(std::string_view key, std::string_view value) {
    url_.push_back(first_ ? '?' : '&');
    first_ = false;
    url_.append(key);
    url_.push_back('=');
    url_.append(base::url::QueryEscape(value));
    return *this;
  }
  // Numbers go in as decimal text, so a timeMs of 1500 is sent as "1500".
  Query& Add(std::string_view key, int64_t value) { return Add(key, std::to_string(value)); }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  bool first_ = true;
};

// --- checks ----------------------------------------------------------------------------------

Result<void> CheckService(const HTTPClient& c) {
  // Each check returns the first empty field it meets in the order written, and no request is sent
  // then.
  if (c.Endpoint.empty()) return Fail("qvd endpoint is not set");
  if (c.Token.empty()) return Fail("qvd token is not set");
  return {};
}

Result<void> CheckBasic(const HTTPClient& c) {
  if (c.AccountID.empty()) return Fail("accountID is not set");
  if (c.OrgID.empty()) return Fail("orgID is not set");
  if (c.ProjectID.empty()) return Fail("projectID is not set");
  if (c.PipelineID.empty()) return Fail("pipelineID is not set");
  return {};
}

Result<void> CheckStep(const HTTPClient& c, std::string_view step_id) {
  if (c.BuildID.empty()) return Fail("buildID is not set");
  if (c.StageID.empty()) return Fail("stageID is not set");
  if (step_id.empty()) return Fail("stepID is not set");
  return {};
}

Result<void> CheckBranches(std::string_view source, std::string_view target) {
  if (source.empty()) return Fail("source branch is not set");
  if (target.empty()) return Fail("target branch is not set");
  return {};
}

// The checksum map of a skip query, in path order so the first complaint is always the same.
Result<void> CheckChecksums(const mtypes::SkipTestsRequest& request) {
  // An absent map and an empty one fail the same way; these 400 errors are made locally, before
  // any request.
  if (!request.Files || request.Files->empty()) {
    return Fail(Error{400, "checksums map cannot be empty"}.ToError());
  }
  for (const auto& [path, checksum] : *request.Files) {
    // Checking stops at the first bad entry, and a zero checksum names its path in the message.
    if (path.empty()) return Fail(Error{400, "filepath cannot be empty"}.ToError());
    if (checksum == 0) {
      return Fail(Error{400, "checksum cannot be zero for file: " + path}.ToError());
    }
  }
  return {};
}

// Whether `target` is on the same scheme, host and port as the endpoint; the token is only
// ever sent there.
bool SameOrigin(std::string_view endpoint, std::string_view target) {
  // If either URL fails to parse, the origins count as different, so the token is withheld.
  auto a = base::url::Parse(endpoint);
  auto b = base::url::Parse(target);
  return a && b && a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

}  // namespace

// --- Error -----------------------------------------------------------------------------------

std::string Error::String() const { return base::Sprintf("%d: %s", Code, Message); }

// The Error itself rides as payload, so a caller can recover code and message, not only the text
// "404: not found" that Error{404, "not found"} prints.
base::Error Error::ToError() const { return base::Error::WithPayload(String(), *this); }

// --- construction ----------------------------------------------------------------------------

HTTPClient NewHTTPClient(std::string_view endpoint, std::string_view token,
                         std::string_view account_id, std::string_view org_id,
                         std::string_view project_id, std::string_view pipeline_id,
                         std::string_view build_id, std::string_view stage_id,
                         std::string_view repo, std::string_view sha, std::string_view commit_link,
                         TLSVerify verify, std::string_view certs_dir, std::string_view base64_cert,
                         std::string_view base64_key, std::string_view parent_unique_id,
                         const ClientCertFiles& files) {
  // Only one trailing slash is removed, so paths starting with '/' join to the endpoint without a
  // doubled slash.
  if (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  HTTPClient c;
  c.Endpoint = std::string(endpoint);
  c.Token = std::string(token);
  c.AccountID = std::string(account_id);
  c.OrgID = std::string(org_id);
  c.ProjectID = std::string(project_id);
  c.PipelineID = std::string(pipeline_id);
  c.BuildID = std::string(build_id);
  c.StageID = std::string(stage_id);
  c.Repo = std::string(repo);
  c.Sha = std::string(sha);
  c.CommitLink = std::string(commit_link);
  c.SkipVerify = verify == TLSVerify::skip;
  c.ParentUniqueID = std::string(parent_unique_id);

  std::optional<certs::KeyPair> pair;
  // A base64 pair is tried only when both halves are given; its failure is logged and the file
  // pair is tried next.
  if (!base64_cert.empty() && !base64_key.empty()) {
    auto loaded = KeyPairFromBase64(base64_cert, base64_key);
    if (loaded) {
      pair = std::move(*loaded);
    } else {
      base::out::Out(
          base::Sprintf("failed to load mTLS certs from base64, error: %s", loaded.error()));
    }
  }
  if (!pair) {
    // The files are loaded only when no pair came from base64 and both paths stat as
    // non-directories. A load failure is logged and the client goes on without a client
    // certificate.
    if (IsRegularish(files.cert) && IsRegularish(files.key)) {
      auto loaded = certs::LoadX509KeyPair(files.cert, files.key);
      if (loaded) {
        pair = std::move(*loaded);
      } else {
        base::out::Out(
            base::Sprintf("failed to load mTLS cert/key pair, error: %s", loaded.error()));
      }
    }
  }

  std::vector<std::string> extra_roots;
  if (!certs_dir.empty()) {
    const std::string dir(certs_dir);
    // Each entry is tried in name order and its outcome logged; no failure here stops
    // construction.
    base::out::Out(base::Sprintf("additional certs dir to allow: %s", dir));
    auto names = ReadDirNames(dir);
    if (!names) {
      base::out::Out(base::Sprintf("could not read directory %s, error: %s", dir, names.error()));
    } else {
      for (const std::string& name : *names) {
        const std::string path = base::fs::Join({dir, name});
        base::out::Out(base::Sprintf("trying to add certs at: %s to root certs", path));
        std::string content;
        // An unreadable file is logged and then treated as empty, so it also gets the format
        // message below.
        if (auto read = base::fs::ReadFile(path)) {
          content = std::move(*read);
        } else {
          base::out::Out(
              base::Sprintf("could not read certificate file (%s), error: %s", path, read.error()));
        }
        // A file with no parsable certificate adds nothing and is only logged.
        if (certs::AppendCertsFromPEM(content, extra_roots) > 0) {
          base::out::Out(base::Sprintf("successfully added cert at: %s to root certs", path));
        } else {
          base::out::Out(base::Sprintf(
              "error adding cert (%s) to pool, please check format of the certs provided.", path));
        }
      }
    }
  }

  // A dedicated client is made only for skipped verification, a certificates directory or a client
  // pair; otherwise requests use the shared default. The proxy and redirect settings below apply
  // only to this dedicated client.
  if (c.SkipVerify || !certs_dir.empty() || pair) {
    http::ClientOptions options;
    options.proxy_from_environment = true;
    options.redirects = http::Redirects::none;
    options.tls.insecure_skip_verify = c.SkipVerify;
    // With verification skipped, the collected roots are not used.
    if (!c.SkipVerify) options.tls.extra_root_pems = std::move(extra_roots);
    if (pair) {
      base::out::Out("setting mTLS Client Certs in QVD Service Client");
      options.tls.client_cert_pem = std::move(pair->cert_pem);
      options.tls.client_key_pem = std::move(pair->key_pem);
    }
    // Shared and const, so copies of this HTTPClient send through the same TLS settings.
    c.Client = std::make_shared<const http::Client>(std::move(options));
  }
  return c;
}

// --- forwarding ------------------------------------------------------------------------------

Result<http::Response> HTTPClient::Forward(const Context& ctx, std::string_view method,
                                           std::string_view path, std::string_view body) const {
  // A single attempt; any status, failed ones included, comes back as a response for the caller to
  // examine.
  Outcome out = Open(*this, ctx, Endpoint + std::string(path), method, body);
  if (out.error) return Fail(std::move(*out.error));
  if (!out.response) return Fail("no answer from the test-selection service");
  return std::move(*out.response);
}

Result<http::Response> HTTPClient::ForwardWithRetry(const Context& ctx, std::string_view method,
                                                    std::string_view path, std::string_view body,
                                                    const ForwardRetryOptions& options) const {
  // A zero or negative limit means exactly one attempt, as in Forward.
  if (options.MaxElapsed <= std::chrono::nanoseconds::zero()) {
    return Forward(ctx, method, path, body);
  }
  const std::string url = Endpoint + std::string(path);
  const RetryClock& clock = ClockOf(*this);
  base::ExponentialBackOff backoff = NewBackOff(clock, options.MaxElapsed);
  // Each loop turn is one attempt followed by one back-off step.
  while (true) {
    // The body is copied into a new request on every attempt.
    Outcome out = Open(*this, ctx, url, method, std::string(body));
    // Unlike RetryJSON, a finished context drops any answer and returns only its error.
    if (auto done = ctx.Err()) return Fail(std::move(*done));
    const auto wait = backoff.NextBackOff();
    if (out.response) {
      if (options.RetryOnServerErrors && out.response->status_code >= 500) {
        // The body of a server error is consumed here; the caller gets the status alone.
        out.response->body.clear();
        // When the back-off is spent, the last 5xx comes back as a response, not an error, so the
        // caller decides what to report.
        if (!wait) return std::move(*out.response);
        clock.Sleep(*wait);
        continue;
      }
      // Any other status, or a 5xx when those are not retried, is returned unchanged with its
      // body.
      return std::move(*out.response);
    }
    // A transport failure is retried until the back-off is spent, except a permanent one, which
    // returns at once.
    if (!wait || (out.error && out.error->Is(base::ErrorKind::permanent))) {
      if (out.error) return Fail(std::move(*out.error));
      return Fail("no answer from the test-selection service");
    }
    clock.Sleep(*wait);
  }
}

// --- operations ------------------------------------------------------------------------------

Result<types::CommitInfoResp> HTTPClient::CommitInfo(const Context& ctx, std::string_view step_id,
                                                     std::string_view branch) const {
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  ZORV_CHECK(CheckStep(*this, step_id));
  // The branch is checked after the shared checks, so a missing identifier is reported first.
  if (branch.empty()) return Fail("source branch is not set");
  Query q(*this, "/vcs/commitinfo");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("pipelineId", PipelineID)
      .Add("buildId", BuildID)
      .Add("stageId", StageID)
      .Add("stepId", step_id)
      .Add("repo", Repo)
      .Add("branch", branch)
      .Add("parentUniqueId", ParentUniqueID);
  // Read-only lookups like this one retry 5xx answers for up to five minutes.
  return Exchange<types::CommitInfoResp>(*this, ctx, "GET", q.url(), "", std::nullopt,
                                         ServerErrors(kFiveMinutes));
}

Result<http::Response> HTTPClient::DownloadAgent(const Context& ctx, std::string_view url) const {
  // The link usually points at object storage, not at the service: the token goes only to the
  // service's own origin.
  Outcome out = Open(*this, ctx, std::string(url), "GET", "", SameOrigin(Endpoint, url));
  if (out.error) return Fail(std::move(*out.error));
  if (!out.response) return Fail("no answer from the agent download location");
  return std::move(*out.response);
}

Result<std::vector<types::DownloadLink>> HTTPClient::DownloadLink(
    const Context& ctx, std::string_view language, std::string_view os, std::string_view arch,
    std::string_view framework, std::string_view version, std::string_view buildenv) const {
  ZORV_CHECK(CheckService(*this));
  // Only the language is required; the other parameters may be empty and are then sent as empty
  // values.
  if (language.empty()) return Fail("language is not set");
  Query q(*this, "/agents/link");
  q.Add("accountId", AccountID)
      .Add("language", language)
      .Add("os", os)
      .Add("arch", arch)
      .Add("framework", framework)
      .Add("version", version)
      .Add("buildenv", buildenv)
      .Add("parentUniqueId", ParentUniqueID);
  // The answer is a list of links, and 5xx answers are retried for up to five minutes.
  return Exchange<std::vector<types::DownloadLink>>(*this, ctx, "GET", q.url(), "", std::nullopt,
                                                    ServerErrors(kFiveMinutes));
}

Result<types::MarkedTestsResponse> HTTPClient::GetQuarantinedTests(const Context& ctx) const {
  // Only the four base identifiers are checked before the request.
  ZORV_CHECK(CheckBasic(*this));
  Query q(*this, "/test-management/quarantined");
  q.Add("accountId", AccountID).Add("orgId", OrgID).Add("projectId", ProjectID).Add("repo", Repo);
  return Exchange<types::MarkedTestsResponse>(*this, ctx, "GET", q.url(), "", std::nullopt,
                                              ServerErrors(kFiveMinutes));
}

Result<types::SkipTestResponse> HTTPClient::GetSkipTests(
    const Context& ctx, const mtypes::SkipTestsRequest& request) const {
  ZORV_CHECK(CheckBasic(*this));
  // The checksums are validated before any request. The call is a single attempt that sends the
  // commit sha as its request id.
  ZORV_CHECK(CheckChecksums(request));
  Query q(*this, "/v2/select");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("repo", Repo)
      .Add("parentUniqueId", ParentUniqueID);
  return Exchange<types::SkipTestResponse>(*this, ctx, "POST", q.url(), Sha, json::Encode(request),
                                           kOnce);
}

Result<mtypes::StageBatchResponse> HTTPClient::GetStageBatch(
    const Context& ctx, const mtypes::StageBatchRequest& request) const {
  // Only the base identifiers are checked, and stage and step are not sent.
  ZORV_CHECK(CheckBasic(*this));
  Query q(*this, "/v2/stage-batch");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("repo", Repo)
      .Add("pipelineId", PipelineID)
      .Add("buildId", BuildID)
      .Add("parentUniqueId", ParentUniqueID);
  // A single attempt, with the commit sha as request id.
  return Exchange<mtypes::StageBatchResponse>(*this, ctx, "POST", q.url(), Sha,
                                              json::Encode(request), kOnce);
}

void HTTPClient::SetBasicArguments(types::SummaryRequest& request) const {
  // Each field is filled only when the caller left it empty, so an empty report type becomes
  // junit.
  if (request.OrgID.empty()) request.OrgID = OrgID;
  if (request.ProjectID.empty()) request.ProjectID = ProjectID;
  if (request.PipelineID.empty()) request.PipelineID = PipelineID;
  if (request.BuildID.empty()) request.BuildID = BuildID;
  if (request.ReportType.empty()) request.ReportType = "junit";
  // AllStages clears stage and step even when given, so they are sent as empty values.
  if (request.AllStages) {
    request.StageID.clear();
    request.StepID.clear();
  }
}

Result<types::TestCases> HTTPClient::GetTestCases(const Context& ctx,
                                                  const types::TestCasesRequest& request,
                                                  Version version) const {
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  // A copy, so filling in defaults never changes the caller's request.
  types::SummaryRequest basic = request.BasicInfo;
  SetBasicArguments(basic);
  Query q(*this, version == Version::v2 ? "/reports/test_cases_v2" : "/reports/test_cases");
  q.Add("accountId", AccountID)
      .Add("orgId", basic.OrgID)
      .Add("projectId", basic.ProjectID)
      .Add("pipelineId", basic.PipelineID)
      .Add("buildId", basic.BuildID)
      .Add("stageId", basic.StageID)
      .Add("stepId", basic.StepID)
      .Add("report", basic.ReportType)
      .Add("testCaseSearchTerm", request.TestCaseSearchTerm)
      .Add("sort", request.Sort)
      .Add("order", request.Order)
      .Add("pageIndex", request.PageIndex)
      .Add("pageSize", request.PageSize)
      .Add("suite_name", request.SuiteName);
  // Only the older path takes parentUniqueId.
  if (version != Version::v2) q.Add("parentUniqueId", ParentUniqueID);
  return Exchange<types::TestCases>(*this, ctx, "GET", q.url(), "", std::nullopt,
                                    ServerErrors(kFiveMinutes));
}

Result<types::GetTestTimesResp> HTTPClient::GetTestTimes(const Context& ctx,
                                                         std::string_view step_id,
                                                         const types::GetTestTimesReq& request,
                                                         int64_t build_start_time,
                                                         Averages averages) const {
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  // The build start time goes in as decimal text, and enableAverages as true or false.
  Query q(*this, "/tests/timedata");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("pipelineId", PipelineID)
      .Add("buildId", BuildID)
      .Add("stageId", StageID)
      .Add("stepId", step_id)
      .Add("parentUniqueId", ParentUniqueID)
      .Add("buildStartTime", build_start_time)
      .Add("enableAverages", averages == Averages::on ? "true" : "false");
  // Posted with a JSON body, with 5xx answers retried for up to ten minutes.
  return Exchange<types::GetTestTimesResp>(*this, ctx, "POST", q.url(), "", json::Encode(request),
                                           ServerErrors(kTenMinutes));
}

Result<void> HTTPClient::Healthz(const Context& ctx) const {
  Outcome out = DoJSON(*this, ctx,
                       JSONRequest(*this, Endpoint + "/healthz", "GET", "", std::nullopt), nullptr);
  if (out.error) return Fail(std::move(*out.error));
  if (!out.response) return Fail("no answer from the test-selection service");
  // DoJSON has already failed anything of 300 or more, so this rejects the other 2xx answers, such
  // as 204.
  if (out.response->status_code != 200) {
    return Fail(base::Sprintf("QVD Healthz Ping failed. Status Code:%s", out.response->status));
  }
  return {};
}

Result<types::SelectTestsResp> HTTPClient::MLSelectTests(
    const Context& ctx, std::string_view step_id, std::string_view ml_key, std::string_view source,
    std::string_view target, const types::MLSelectTestsRequest& request) const {
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  // mlKey, commitLink and the branches go into the query without being checked here.
  Query q(*this, "/ml/tests/select");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("pipelineId", PipelineID)
      .Add("buildId", BuildID)
      .Add("stageId", StageID)
      .Add("stepId", step_id)
      .Add("repo", Repo)
      .Add("sha", Sha)
      .Add("source", source)
      .Add("target", target)
      .Add("mlKey", ml_key)
      .Add("commitLink", CommitLink)
      .Add("parentUniqueId", ParentUniqueID);
  // A single attempt, without a request id.
  return Exchange<types::SelectTestsResp>(*this, ctx, "POST", q.url(), "", json::Encode(request),
                                          kOnce);
}

Result<mtypes::SelectAndSplitResponse> HTTPClient::SelectAndSplit(
    const Context& ctx, const mtypes::SelectAndSplitRequest& request) const {
  ZORV_CHECK(CheckBasic(*this));
  Query q(*this, "/v2/select-and-split");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("repo", Repo)
      .Add("pipelineId", PipelineID)
      .Add("buildId", BuildID)
      .Add("parentUniqueId", ParentUniqueID);
  // 5xx answers are retried for up to ten minutes, with the commit sha as request id.
  return Exchange<mtypes::SelectAndSplitResponse>(*this, ctx, "POST", q.url(), Sha,
                                                  json::Encode(request), ServerErrors(kTenMinutes));
}

Result<types::SelectTestsResp> HTTPClient::SelectTests(const Context& ctx, std::string_view step_id,
                                                       std::string_view source,
                                                       std::string_view target,
                                                       const types::SelectTestsReq& request,
                                                       RerunFailed rerun) const {
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  ZORV_CHECK(CheckStep(*this, step_id));
  // Both branches are required, as well as the step identifiers.
  ZORV_CHECK(CheckBranches(source, target));
  Query q(*this, "/tests/select");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("pipelineId", PipelineID)
      .Add("buildId", BuildID)
      .Add("stageId", StageID)
      .Add("stepId", step_id)
      .Add("repo", Repo)
      .Add("sha", Sha)
      .Add("source", source)
      .Add("target", target)
      .Add("parentUniqueId", ParentUniqueID);
  // The flag is added only when asked; otherwise the key is absent.
  if (rerun == RerunFailed::yes) q.Add("failedTestRerunEnabled", "true");
  // Only transport failures are retried, so a 5xx answer fails at once with the service's message.
  return Exchange<types::SelectTestsResp>(*this, ctx, "POST", q.url(), Sha, json::Encode(request),
                                          Transport(kTenMinutes));
}

Result<types::SummaryResponse> HTTPClient::Summary(const Context& ctx,
                                                   const types::SummaryRequest& request) const {
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  types::SummaryRequest basic = request;
  SetBasicArguments(basic);
  Query q(*this, "/reports/summary");
  q.Add("accountId", AccountID)
      .Add("orgId", basic.OrgID)
      .Add("projectId", basic.ProjectID)
      .Add("pipelineId", basic.PipelineID)
      .Add("buildId", basic.BuildID)
      .Add("stageId", basic.StageID)
      .Add("stepId", basic.StepID)
      .Add("report", basic.ReportType)
      .Add("parentUniqueId", ParentUniqueID);
  return Exchange<types::SummaryResponse>(*this, ctx, "GET", q.url(), "", std::nullopt,
                                          ServerErrors(kFiveMinutes));
}

namespace {

// The query of both call-graph uploads up to timeMs.
Query UploadCgQuery(const HTTPClient& c, std::string_view step_id, std::string_view source,
                    std::string_view target, int64_t time_ms) {
  // Callers append their own keys after timeMs, so the shared keys keep the same order in both
  // uploads.
  Query q(c, "/tests/uploadcg");
  q.Add("accountId", c.AccountID)
      .Add("orgId", c.OrgID)
      .Add("projectId", c.ProjectID)
      .Add("pipelineId", c.PipelineID)
      .Add("buildId", c.BuildID)
      .Add("stageId", c.StageID)
      .Add("stepId", step_id)
      .Add("repo", c.Repo)
      .Add("sha", c.Sha)
      .Add("source", source)
      .Add("target", target)
      .Add("timeMs", time_ms);
  return q;
}

// The call graph as one JSON text holding its base64 form.
std::string CallGraphBody(std::string_view cg) {
  // The body is a JSON string holding the base64 text: a graph of "ab" is sent as "YWI=" in
  // quotes.
  return json::Encode(std::string_view(base::EncodeStdBase64(cg)));
}

}  // namespace

Result<void> HTTPClient::UploadCg(const Context& ctx, std::string_view step_id,
                                  std::string_view source, std::string_view target, int64_t time_ms,
                                  std::string_view cg, RerunFailed rerun) const {
  // Both call-graph uploads need step, build, stage and both branches, and retry 5xx answers for
  // up to 45 minutes.
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  ZORV_CHECK(CheckStep(*this, step_id));
  ZORV_CHECK(CheckBranches(source, target));
  Query q = UploadCgQuery(*this, step_id, source, target, time_ms);
  // Adds the schema version and rerun flag that set this upload apart from the failed-test one.
  q.Add("schemaVersion", "1.1").Add("parentUniqueId", ParentUniqueID);
  if (rerun == RerunFailed::yes) q.Add("failedTestRerunEnabled", "true");
  return ExchangeNoAnswer(*this, ctx, "POST", q.url(), Sha, CallGraphBody(cg),
                          ServerErrors(kFortyFiveMinutes));
}

Result<void> HTTPClient::UploadCgFailedTest(const Context& ctx, std::string_view step_id,
                                            std::string_view source, std::string_view target,
                                            int64_t time_ms, std::string_view cg) const {
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  ZORV_CHECK(CheckStep(*this, step_id));
  ZORV_CHECK(CheckBranches(source, target));
  Query q = UploadCgQuery(*this, step_id, source, target, time_ms);
  // Same query as UploadCg, but marked hasFailedTests and without the schema version or rerun
  // flag.
  q.Add("hasFailedTests", "true").Add("parentUniqueId", ParentUniqueID);
  return ExchangeNoAnswer(*this, ctx, "POST", q.url(), Sha, CallGraphBody(cg),
                          ServerErrors(kFortyFiveMinutes));
}

Result<void> HTTPClient::UploadCgV2(const Context& ctx, const mtypes::UploadCgRequest& request,
                                    std::string_view step_id, int64_t time_ms,
                                    std::string_view source, std::string_view target) const {
  // Only the endpoint and token are checked; the identifiers go into the query as they are, empty
  // or not.
  ZORV_CHECK(CheckService(*this));
  Query q(*this, "/v2/uploadcg");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("repo", Repo)
      .Add("pipelineId", PipelineID)
      .Add("buildId", BuildID)
      .Add("stageId", StageID)
      .Add("stepId", step_id)
      .Add("timeMs", time_ms)
      .Add("sourceBranch", source)
      .Add("targetBranch", target)
      .Add("parentUniqueId", ParentUniqueID);
  // Raw mode with a Marshal-encoded body and no request id; 5xx answers are retried for up to 45
  // minutes and the status is read here afterwards.
  Outcome out = Retry(*this, ctx, q.url(), "POST", "", json::Marshal(request), nullptr, Mode::raw,
                      RetryOn::server_errors, kFortyFiveMinutes);
  if (out.error) return Fail(std::move(*out.error));
  if (!out.response) return Fail("no answer from the test-selection service");
  // A refused upload is reported, not swallowed: the caller logs it and the run goes on.
  const http::Response& r = *out.response;
  // Any status of 400 or more fails, carrying the body or, when it is empty, the status text.
  // Lower statuses succeed without reading the body.
  if (r.status_code >= 400) {
    std::string message = r.body.empty() ? std::string(http::StatusText(r.status_code)) : r.body;
    return Fail(Error{r.status_code, std::move(message)}.ToError());
  }
  return {};
}

Result<void> HTTPClient::Write(const Context& ctx, std::string_view step_id,
                               std::string_view report,
                               const std::vector<types::TestCase>& tests) const {
  // No records at all is an absent list, as the service has always received it.
  std::vector<std::string> body;
  // A non-empty list is encoded once into a single block.
  body.push_back(tests.empty() ? std::string("null\n") : json::Encode(tests));
  return WriteEncoded(ctx, step_id, report, std::move(body));
}

Result<void> HTTPClient::WriteEncoded(const Context& ctx, std::string_view step_id,
                                      std::string_view report,
                                      std::vector<std::string> body) const {
  // The same checks as the other step calls, plus a non-empty report name.
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  ZORV_CHECK(CheckStep(*this, step_id));
  if (report.empty()) return Fail("report is not set");
  Query q(*this, "/reports/write");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("pipelineId", PipelineID)
      .Add("buildId", BuildID)
      .Add("stageId", StageID)
      .Add("stepId", step_id)
      .Add("report", report)
      .Add("repo", Repo)
      .Add("sha", Sha)
      .Add("commitLink", CommitLink)
      .Add("parentUniqueId", ParentUniqueID);
  // The blocks stay where they are, viewed by the request: a body of a GiB is never copied
  // into one piece, and every attempt sends the same bytes.
  http::Request request = JSONRequest(*this, q.url(), "POST", Sha, std::nullopt);
  // `body` lives until this function returns, after RetryJSON has finished, so the blocks stay
  // valid for every attempt.
  request.body_pieces.assign(body.begin(), body.end());
  // Only transport failures are retried, within ten minutes, so a 5xx answer fails at once.
  Outcome out = RetryJSON(*this, ctx, request, nullptr, RetryOn::transport, kTenMinutes);
  if (out.error) return Fail(std::move(*out.error));
  if (!out.response) return Fail("no answer from the test-selection service");
  return {};
}

Result<void> HTTPClient::WriteSavings(const Context& ctx, std::string_view step_id,
                                      const types::SavingsFeature& feature,
                                      const types::QuillanceExecutionState& state, int64_t time_ms,
                                      const types::SavingsRequest& request) const {
  ZORV_CHECK(CheckService(*this));
  ZORV_CHECK(CheckBasic(*this));
  ZORV_CHECK(CheckStep(*this, step_id));
  Query q(*this, "/savings");
  q.Add("accountId", AccountID)
      .Add("orgId", OrgID)
      .Add("projectId", ProjectID)
      .Add("pipelineId", PipelineID)
      .Add("buildId", BuildID)
      .Add("stageId", StageID)
      .Add("stepId", step_id)
      .Add("repo", Repo)
      .Add("featureName", feature)
      .Add("featureState", state)
      .Add("timeMs", time_ms)
      .Add("parentUniqueId", ParentUniqueID);
  // A single attempt with no request id; the answer's body is ignored.
  return ExchangeNoAnswer(*this, ctx, "POST", q.url(), "", json::Encode(request), kOnce);
}

}  // namespace zorv::qvd_client::client
