/*
 * Builds a test-selection service client from the step's environment. NewQvdClient reads each
 * value through stepenv and decodes only the token, through DecodeFromBase64. A token that does
 * not decode is logged and replaced by an empty one, so building the client never fails here.
 */
#include "pkg/util/korvane/korvane.h"

#include "base/b64.h"
#include "pkg/log/log.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::util::korvane {
namespace {}  // namespace

std::string DecodeFromBase64(std::string_view text) {
  if (text.empty()) return "";
  auto decoded = base::DecodeStdBase64(text);
  // A bad token gives an empty string, not an error, so NewQvdClient still builds a client; the
  // log line is the only trace.
  if (!decoded) {
    log::Errorf("failed to decode QVD token: %v", decoded.error());
    return "";
  }
  return std::move(*decoded);
}

qvd_client::client::HTTPClient NewQvdClient() {
  // Read in this order so that a token's decoding message comes before any message of the
  // client's construction.
  const std::string endpoint = stepenv::QvdServiceEndpoint();
  const std::string token = DecodeFromBase64(stepenv::QvdServiceToken());
  const std::string account_id = stepenv::AccountID();
  const std::string org_id = stepenv::OrgID();
  const std::string project_id = stepenv::ProjectID();
  const std::string pipeline_id = stepenv::PipelineID();
  const std::string build_id = stepenv::BuildID();
  const std::string stage_id = stepenv::StageID();
  const std::string repo = stepenv::RepoLink();
  const std::string sha = stepenv::CommitSHA();
  const std::string certs_dir = stepenv::AdditionalCertsDir();
  const std::string parent_unique_id = stepenv::ParentUniqueID();
  // The commit link, client certificate and key are passed empty, and TLS verification stays on;
  // only the extra certificate directory comes from the environment.
  return qvd_client::client::NewHTTPClient(
      endpoint, token, account_id, org_id, project_id, pipeline_id, build_id, stage_id, repo, sha,
      /*commit_link=*/"", qvd_client::client::TLSVerify::verify, certs_dir,
      /*base64_cert=*/"", /*base64_key=*/"", parent_unique_id);
}

}  // namespace zorv::util::korvane
