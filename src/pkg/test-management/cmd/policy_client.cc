// The policy commands' own HTTP client on the direct road: one exchange at a time, with the
// redirects followed by hand so that the key never reaches another host.
#include <chrono>
#include <optional>
#include <utility>

#include "base/fmt.h"
#include "base/url.h"
#include "pkg/test-management/cmd/cmd_internal.h"

namespace zorv::test_management::cmd {
namespace {

namespace http = base::http;
using base::Errorf;
using base::Fail;
using base::Result;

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

  const std::string op = http::OpName(method);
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
    if (!http::SameOrigin(next, *current) ||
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

}  // namespace zorv::test_management::cmd
