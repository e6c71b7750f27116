#include "pkg/util/korvane/korvane.h"

#include <cstdlib>

#include "base/b64.h"
#include "pkg/log/log.h"

namespace zorv::util::korvane {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string DecodeFromBase64(std::string_view text) {
  if (text.empty()) return "";
  auto decoded = base::DecodeStdBase64(text);
  if (!decoded) {
    log::Errorf("failed to decode QVD token: %v", decoded.error());
    return "";
  }
  return std::move(*decoded);
}

qvd_client::client::HTTPClient NewQvdClient() {
  // Read in this order so that a token's decoding message comes before any message of the
  // client's construction.
  const std::string endpoint = Env("KORVANE_QVD_SERVICE_ENDPOINT");
  const std::string token = DecodeFromBase64(Env("KORVANE_QVD_SERVICE_TOKEN"));
  const std::string account_id = Env("KORVANE_ACCOUNT_ID");
  const std::string org_id = Env("KORVANE_ORG_ID");
  const std::string project_id = Env("KORVANE_PROJECT_ID");
  const std::string pipeline_id = Env("KORVANE_PIPELINE_ID");
  const std::string build_id = Env("KORVANE_BUILD_ID");
  const std::string stage_id = Env("KORVANE_STAGE_ID");
  const std::string repo = Env("CI_REPO_LINK");
  const std::string sha = Env("CI_COMMIT_SHA");
  const std::string certs_dir = Env("KORVANE_ADDITIONAL_CERTS_DIR");
  const std::string parent_unique_id = Env("KORVANE_PARENT_UNIQUE_ID");
  return qvd_client::client::NewHTTPClient(
      endpoint, token, account_id, org_id, project_id, pipeline_id, build_id, stage_id, repo, sha,
      /*commit_link=*/"", qvd_client::client::TLSVerify::verify, certs_dir,
      /*base64_cert=*/"", /*base64_key=*/"", parent_unique_id);
}

}  // namespace zorv::util::korvane
