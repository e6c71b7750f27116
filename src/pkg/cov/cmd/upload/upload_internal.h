// The pieces of `cov upload` that its tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pkg/cov/env/env.h"
#include "pkg/cov/env/git.h"
#include "pkg/cov/flag/flag.h"

namespace zorv::cov::cmd::upload::internal {

// The flag values, completed in place by CheckFlags and only read afterwards. "" and 0 mean
// "not given".
struct Settings {
  std::string account, provider, owner, identifier, commit, branch;
  int64_t build = 0;
  std::string pipeline, execution;
  std::vector<std::string> tags, files;
  std::string base;
  bool patch = false;
  std::vector<std::string> exclude;
  // Always filled by CheckFlags: they have no flag.
  std::string base_url, default_branch, commit_before;
  // The service endpoints and keys, resolved from the group's flags before the run.
  flag::Settings service;
  // What CheckFlags asked git ahead for the run (the top level, whether the base exists), or
  // none.
  std::shared_ptr<env::RevParseAhead> rev_parse;
};

// Completes `s` from `vendor` (the empty Vendor when none was detected) and git, in the fixed
// order of the settings; the first accessor that fails ends it with that setting's message.
base::Result<void> CheckFlags(Settings& s, const env::Vendor& vendor);

// The identifier and owner of a repository of the maker's own SCM, whose identifier is a path.
std::pair<std::string, std::string> ParseIdentifierOwner(const std::string& account,
                                                         const std::string& owner,
                                                         const std::string& identifier);

// The body of the presign request.
struct SignURLRequest {
  std::string base_url, provider, owner, identifier, commit_id, branch, base_branch, default_branch;
  int64_t build_id = 0;     // left out when 0
  std::string pipeline_id;  // left out when empty
  std::string execution_id;
  std::string merge_base_sha;     // left out when empty
  std::vector<std::string> tags;  // left out when empty
  int32_t version = 1;
  std::string format = "parquet";

  void WriteJSON(base::json::Writer& w) const;
};

// The presign answer; only external_id and location are used.
struct SignURLResponse {
  std::string external_id;
  int64_t created_at = 0;
  std::string location;
  std::string url;

  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// Runs `one` for every report 0..n-1 on up to `workers` threads, every report whatever the
// others do. The first failure, or the first exception that escaped a report's task, comes back
// as "failed to upload coverage file: %w".
base::Result<void> ForEachReport(size_t n, size_t workers,
                                 const std::function<base::Result<void>(size_t)>& one);

// `text` with every occurrence of `location` shown without its query and fragment: a presigned
// location carries its credential there.
std::string RedactLocation(std::string text, const std::string& location);

}  // namespace zorv::cov::cmd::upload::internal
