// The pieces of `cov wait-until` that its tests reach directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zorv::cov::cmd::waituntil::internal {

struct Settings {
  double gt = 0, gte = 0, patch_gt = 0, patch_gte = 0;
  std::chrono::nanoseconds timeout = std::chrono::minutes(5);
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  std::string account, execution;
};

struct PatchSummary {
  int64_t lines = 0, hits = 0, misses = 0, partials = 0;
  double coverage = 0;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

struct Summary {
  int files = 0;
  int64_t lines = 0, hits = 0, misses = 0, partials = 0;
  double coverage = 0;
  int report_count = 0;
  std::optional<PatchSummary> patch;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

struct StatusResponse {
  std::string execution_id;
  std::optional<std::string> pipeline_id;
  std::optional<int64_t> build_id;
  std::string state;
  int report_count = 0;
  std::optional<Summary> summary;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

struct TreeItem {
  std::string path, type, commit_id;
  int files = 0;
  int64_t lines = 0, hits = 0, misses = 0, partials = 0;
  double coverage = 0;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

struct TreeResponse {
  std::vector<TreeItem> items;
  std::optional<Summary> summary;
  base::Result<void> ReadJSON(const nlohmann::json& j);
};

// An answer other than 200, carried as the payload of its error ("HTTP %d: %s").
struct HTTPError {
  int StatusCode = 0;
  std::string Body;
  bool IsNotFound() const { return StatusCode == 404; }
  bool IsClientError() const { return StatusCode >= 400 && StatusCode <= 499; }
};
base::Error NewHTTPError(int status, std::string body);

// 0 for success, 1 for a failed quality gate, 2 for any other failure.
int ClassifyFailure(const base::Result<void>& result);

// The gate on `summary`, with its log lines: "no coverage data available" without one, else
// "quality gate failed: %d threshold(s) not met" when a threshold that applies is missed.
base::Result<void> EvaluateThresholds(const Settings& s, const std::optional<Summary>& summary);

}  // namespace zorv::cov::cmd::waituntil::internal
