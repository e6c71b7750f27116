// The two roads to the service: directly over HTTP with the service client, or forwarded
// through the step runner's gRPC proxy.
#include <utility>

#include "pkg/log/log.h"
#include "pkg/test-management/cmd/cmd_internal.h"
#include "pkg/util/grpc/client/client.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::test_management::cmd {

namespace cli = base::cli;
namespace http = base::http;
using base::Errorf;
using base::Fail;
using base::Result;

// Asked of the step environment on every call; any road other than direct means the engine's
// proxy.
bool DirectRoad() { return util::stepenv::ServiceRoad() == util::stepenv::Road::direct; }

// On the direct road a new QVD client, scoped by the ids, is built for each call. On the engine
// road `cmd` and `ids` are not used: only method, path and body are forwarded.
Result<http::Response> Send(const cli::Command& cmd, const Ids& ids, std::string_view method,
                            std::string_view path, std::string_view body) {
  const base::Context ctx = base::Context::Background();
  if (DirectRoad()) {
    const qvd_client::client::HTTPClient client =
        NewQvdClientWithConfig(cmd, ids.account, ids.org, ids.project, ids.repo);
    return client.Forward(ctx, method, path, body);
  }
  return ForwardViaEngine(ctx, method, path, body);
}

// On the direct road `path` is appended to the endpoint as is, so it must begin with "/" as
// PolicyPath's does. Proxy failures get the same "failed to make request" prefix that
// PolicyRequest gives its own errors, so both roads fail with one wording.
Result<http::Response> SendPolicy(const cli::Command& cmd, std::string_view method,
                                  std::string_view path, std::string_view body) {
  const base::Context ctx = base::Context::Background();
  if (DirectRoad()) {
    return PolicyRequest(ctx, method, GetEndpoint(cmd) + std::string(path), body, GetAPIKey(cmd));
  }
  auto res = ForwardViaEngine(ctx, method, path, body);
  if (!res) return Fail(Errorf("failed to make request: %w", res.error()));
  return res;
}

// The empty strings fill positional parameters these commands do not set. Certificates are
// verified, with extra ones taken from the step environment's directory.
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

// One proxy client per call. Its connection is closed right after Forward, before the answer is
// checked, so it is closed on success and failure alike. The response built here carries only the
// status code, its standard text and the body, with no headers.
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

}  // namespace zorv::test_management::cmd
