// The `annotate` command: a pipeline step's notes (a context, a style, a Markdown summary and
// a priority), kept in one JSON file that later parts of the platform read. Each call inserts
// or updates the entry of one context; concurrent calls on the same file take turns under a
// lock, so none of their entries is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli.h"
#include "base/error.h"
#include "base/json.h"

namespace zorv::annotations {

// The longest summary one call stores, in bytes, and the longest context, in code points.
inline constexpr size_t kMaxSummaryBytes = 65536;
inline constexpr size_t kMaxContextRunes = 256;

// One annotation; ContextId is unique within the file.
struct AnnotationEntry {
  static constexpr std::string_view kGoTypeName = "annotations.AnnotationEntry";

  std::string ContextId;
  std::string StepId;     // left out when empty
  int64_t Timestamp = 0;  // Unix milliseconds of the last change
  std::string Style;
  std::string Summary;
  int64_t Priority = 0;
  std::string Mode;  // left out when empty

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& v);
};

// The whole file: the execution's identifiers (each left out when empty) and the entries.
struct AnnotationsEnvelope {
  static constexpr std::string_view kGoTypeName = "annotations.AnnotationsEnvelope";

  std::string AccountId;
  std::string OrgId;
  std::string ProjectId;
  std::string PipelineId;
  std::string PlanExecutionId;
  std::string StageExecutionId;
  std::vector<AnnotationEntry> Annotations;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& v);
};

// The boundaries tests control; empty members mean the real clock and rename(2).
struct Io {
  std::function<int64_t()> now_ms;
  std::function<base::Result<void>(const std::string& from, const std::string& to)> rename;
};

// The operations on one annotations file.
class CLI {
 public:
  explicit CLI(std::string path, Io io = {});

  const std::string& path() const { return path_; }

  // Stores one annotation (the values as the flags gave them) and returns the printed result:
  // "context", "message" and "stepid". The file is read, changed and replaced under the lock.
  base::Result<std::map<std::string, std::string>> Annotate(std::string_view context,
                                                            std::string_view style,
                                                            std::string_view summary,
                                                            std::string_view mode,
                                                            int64_t priority) const;

  // The envelope in the file; empty when the file is missing or empty. A file that is not an
  // envelope fails with "invalid annotations file format: %w".
  base::Result<AnnotationsEnvelope> LoadEnvelope() const;

  // Replaces the file by the envelope through a temporary file and a rename; the old file
  // stays whole when anything fails. The caller holds the lock.
  base::Result<void> SaveEnvelope(const AnnotationsEnvelope& envelope) const;

 private:
  std::string path_;
  Io io_;
};

// The `annotate` command.
std::unique_ptr<base::cli::Command> NewAnnotateCommand();

namespace internal {

// Every problem of the flags, joined by "; "; success when there is none.
base::Result<void> ValidateFlags(std::string_view context, std::string_view style,
                                 std::string_view mode, int64_t priority);

// The content of a summary file of at most kMaxSummaryBytes bytes.
base::Result<std::string> ReadSummaryFile(const std::string& path);

// The context as stored: trimmed and cut to its first kMaxContextRunes code points.
std::string NormalizeContext(std::string_view context);

}  // namespace internal

}  // namespace zorv::annotations
