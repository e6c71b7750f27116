/*
 * Records pipeline annotations in a JSON file. NewAnnotateCommand defers building the flags until
 * the command is used. RunAnnotate validates the flags, picks the file path and summary, then
 * calls CLI::Annotate. Annotate takes a lock file beside the annotations file, loads the envelope,
 * fills the pipeline identifiers, and applies the change to the entry for the context. It then
 * writes the whole envelope to a temporary file and renames it over the old one. The clock and the
 * rename go through the Io hooks, which the constructor fills with the real ones when they are
 * left empty.
 */
#include "pkg/annotations/annotations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_fields.h"
#include "base/out.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::annotations {
namespace {

namespace cli = base::cli;
namespace fs = base::fs;
namespace json = base::json;
namespace stepenv = util::stepenv;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Sprintf;

// Used when KORVANE_ANNOTATIONS_FILE is unset or empty; being relative, it resolves against the
// working directory.
constexpr std::string_view kDefaultPath = "annotations.json";

// Style and mode as they are compared and stored: trimmed and lower-cased.
std::string Normalize(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }

// The default io_.now_ms: milliseconds since the Unix epoch by the system clock, stored as each
// entry's Timestamp.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads `path` through fs::OpenInput, so a FIFO or device named by mistake fails at once
// instead of blocking or streaming forever; at most `limit` bytes (zero for no limit) are
// taken, so a longer file is known by a result of limit + 1 bytes.
Result<std::string> ReadInput(const std::string& path, size_t limit = 0) {
  // An open failure is returned as is, so no descriptor is left to close.
  const int fd = ZORV_TRY(fs::OpenInput(path));
  // The descriptor is closed on both outcomes of the read, and the read's own result is returned
  // unchanged.
  auto data = fs::ReadAtMost(fd, path, limit == 0 ? SIZE_MAX : limit);
  ::close(fd);
  return data;
}

// The default io_.rename; its error names both paths, separated by a space.
Result<void> RealRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(base::SysError("rename", from + " " + to, errno));
  }
  return {};
}

// Identifiers are filled once from the environment: a value already in the file stays, so a
// later step of another stage cannot relabel the notes of the first.
void FillIdentifiers(AnnotationsEnvelope& env) {
  // Pairs a field of the envelope with the value the environment offers for it.
  struct Slot {
    std::string* field;
    std::string value;
  };
  const Slot slots[] = {
      {&env.AccountId, stepenv::AccountID()},         {&env.OrgId, stepenv::OrgID()},
      {&env.ProjectId, stepenv::ProjectID()},         {&env.PipelineId, stepenv::PipelineID()},
      {&env.PlanExecutionId, stepenv::ExecutionID()}, {&env.StageExecutionId, stepenv::StageID()},
  };
  // A whitespace-only field counts as empty and is overwritten; an empty environment value never
  // clears a field.
  for (const auto& slot : slots) {
    if (base::TrimSpace(*slot.field).empty() && !slot.value.empty()) *slot.field = slot.value;
  }
}

// Updates the first entry whose ContextId equals `context` and returns, so any later duplicates
// stay untouched; with no match it appends one new entry.
void Apply(AnnotationsEnvelope& env, const std::string& context, const std::string& step_id,
           int64_t now, const std::string& style, std::string_view summary, const std::string& mode,
           int64_t priority) {
  for (auto& e : env.Annotations) {
    if (e.ContextId != context) continue;
    e.Timestamp = now;
    // A delete keeps the entry as a marker with mode "delete", cleared summary and style, and
    // priority 0; its timestamp and step ID are still refreshed.
    if (mode == "delete") {
      e.Mode = "delete";
      e.Summary.clear();
      e.Style.clear();
      e.Priority = 0;
    } else {
      // An empty style keeps the stored one on replace and append, while a new entry stores it
      // empty.
      if (!style.empty()) e.Style = style;
      // Append joins with a newline, so "a" then "b" gives "a\nb"; an empty summary leaves the
      // text alone but still updates mode and priority.
      if (mode == "append") {
        if (!summary.empty()) {
          if (!e.Summary.empty()) e.Summary += "\n";
          e.Summary += summary;
        }
      } else {
        e.Summary = std::string(summary);
      }
      e.Mode = mode;
      e.Priority = priority;
    }
    if (!step_id.empty()) e.StepId = step_id;
    return;
  }
  // A new entry takes every value as given, whatever the mode.
  env.Annotations.push_back(AnnotationEntry{
      .ContextId = context,
      .StepId = step_id,
      .Timestamp = now,
      .Style = style,
      .Summary = std::string(summary),
      .Priority = priority,
      .Mode = mode,
  });
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

namespace {

using base::json::Member;
using base::json::Omit;

// Only stepId and mode are left out of the JSON when empty; every other field is always written.
constexpr base::json::Fields kAnnotationEntryFields{
    AnnotationEntry::kGoTypeName,
    Member("contextId", &AnnotationEntry::ContextId),
    Member("stepId", &AnnotationEntry::StepId, Omit::empty),
    Member("timestamp", &AnnotationEntry::Timestamp),
    Member("style", &AnnotationEntry::Style),
    Member("summary", &AnnotationEntry::Summary),
    Member("priority", &AnnotationEntry::Priority),
    Member("mode", &AnnotationEntry::Mode, Omit::empty)};

// Each identifier is left out when empty, so an envelope with no environment values carries only
// "annotations".
constexpr base::json::Fields kAnnotationsEnvelopeFields{
    AnnotationsEnvelope::kGoTypeName,
    Member("accountId", &AnnotationsEnvelope::AccountId, Omit::empty),
    Member("orgId", &AnnotationsEnvelope::OrgId, Omit::empty),
    Member("projectId", &AnnotationsEnvelope::ProjectId, Omit::empty),
    Member("pipelineId", &AnnotationsEnvelope::PipelineId, Omit::empty),
    Member("planExecutionId", &AnnotationsEnvelope::PlanExecutionId, Omit::empty),
    Member("stageExecutionId", &AnnotationsEnvelope::StageExecutionId, Omit::empty),
    Member("annotations", &AnnotationsEnvelope::Annotations)};

}  // namespace

// Binds the field tables to the two record types; LoadEnvelope reads through env.ReadJSON.
ZORV_JSON_FIELDS(AnnotationEntry, kAnnotationEntryFields)
ZORV_JSON_FIELDS(AnnotationsEnvelope, kAnnotationsEnvelopeFields)

// ---- the file -----------------------------------------------------------------------------

CLI::CLI(std::string path, Io io) : path_(std::move(path)), io_(std::move(io)) {
  // Empty hooks fall back to the real clock and rename, so callers only set what they replace.
  if (!io_.now_ms) io_.now_ms = NowMillis;
  if (!io_.rename) io_.rename = RealRename;
}

Result<AnnotationsEnvelope> CLI::LoadEnvelope() const {
  AnnotationsEnvelope env;
  struct stat st {};
  // Only a missing file gives an empty envelope; any other stat failure falls through to
  // ReadInput, which reports its own error.
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return env;
  std::string data = ZORV_TRY(ReadInput(path_));
  // An existing but empty file is treated like a missing one.
  if (data.empty()) return env;
  auto parsed = json::Parse(data);
  if (!parsed) return Fail(Errorf("invalid annotations file format: %w", parsed.error()));
  if (auto read = env.ReadJSON(*parsed); !read) {
    return Fail(Errorf("invalid annotations file format: %w", read.error()));
  }
  return env;
}

Result<void> CLI::SaveEnvelope(const AnnotationsEnvelope& envelope) const {
  // The whole envelope is rewritten every time, indented by two spaces.
  std::string text = json::MarshalIndent(envelope, "", "  ");
  std::string dir = fs::Dir(path_);
  // fs::Dir yields "." for a bare file name, which needs no directory made.
  if (dir != ".") {
    if (auto made = fs::MkdirAll(dir, 0755); !made) {
      return Fail(Errorf("failed to create parent dir: %w", made.error()));
    }
  }
  // The temporary file sits beside the target, so the rename replaces the target in one step.
  auto tmp = fs::WriteTempBeside(path_, text, 0644);
  if (!tmp) return Fail(Errorf("failed to write temp file: %w", tmp.error()));
  // The old file is never removed first: a rename that fails leaves it as it was.
  if (auto renamed = io_.rename(*tmp, path_); !renamed) {
    ::unlink(tmp->c_str());
    // The temporary file has already been unlinked, so a failed finalize leaves only the old file.
    return Fail(Errorf("failed to finalize write: %w", renamed.error()));
  }
  return {};
}

Result<std::map<std::string, std::string>> CLI::Annotate(std::string_view context,
                                                         std::string_view style,
                                                         std::string_view summary,
                                                         std::string_view mode,
                                                         int64_t priority) const {
  // The lock file sits beside the annotations file, so its directory must exist first.
  std::string dir = fs::Dir(path_);
  // The same parent check as SaveEnvelope, made earlier because the lock file needs the directory.
  if (dir != ".") {
    if (auto made = fs::MkdirAll(dir, 0755); !made) {
      return Fail(Errorf("failed to create parent dir: %w", made.error()));
    }
  }
  // The lock file is named after the annotations file plus ".lock", so writers of one file
  // serialize their read-modify-write.
  auto lock = fs::FileLock::Open(path_ + ".lock");
  if (!lock) return Fail(Errorf("failed to lock annotations file: %w", lock.error()));
  if (auto held = lock->Lock(); !held) {
    return Fail(Errorf("failed to lock annotations file: %w", held.error()));
  }

  // The envelope is loaded only after the lock is held, so a concurrent writer's entries are read
  // rather than overwritten.
  AnnotationsEnvelope env = ZORV_TRY(LoadEnvelope());
  FillIdentifiers(env);

  std::string norm_style = Normalize(style);
  std::string norm_mode = Normalize(mode);
  // ValidateFlags accepts an empty mode; here it becomes "replace".
  if (norm_mode.empty()) norm_mode = "replace";
  // The context is trimmed and cut to kMaxContextRunes code points before it is matched or stored.
  std::string norm_context = internal::NormalizeContext(context);
  // An empty step ID leaves an existing entry's StepId as it was.
  std::string step_id = stepenv::StepID();

  // The clock is read once per call, so the entry's timestamp is that single value.
  Apply(env, norm_context, step_id, io_.now_ms(), norm_style, summary, norm_mode, priority);
  ZORV_CHECK(SaveEnvelope(env));

  // RunAnnotate prints this map as indented JSON.
  return std::map<std::string, std::string>{
      {"context", norm_context},
      {"message",
       Sprintf("Annotation stored for context '%s' with step ID '%s'", norm_context, step_id)},
      {"stepid", step_id},
  };
}

// ---- flags and the command ----------------------------------------------------------------

namespace internal {

// Collects every problem rather than stopping at the first, joins them with "; ", and fails with
// ErrorKind::invalid. Empty style and mode pass; priority must lie in 1..10 inclusive, so 0 or 11
// is refused.
Result<void> ValidateFlags(std::string_view context, std::string_view style, std::string_view mode,
                           int64_t priority) {
  std::vector<std::string> problems;
  if (base::TrimSpace(context).empty()) problems.emplace_back("--context is required");
  std::string s = Normalize(style);
  if (!s.empty() && s != "info" && s != "success" && s != "warning" && s != "error") {
    problems.emplace_back("--style must be one of: info, success, warning, error");
  }
  std::string m = Normalize(mode);
  if (!m.empty() && m != "append" && m != "replace" && m != "delete") {
    problems.emplace_back("--mode must be one of: append, replace, delete");
  }
  if (priority < 1 || priority > 10) problems.emplace_back("--priority must be between 1 and 10");
  if (problems.empty()) return {};
  return Fail(base::JoinStrings(problems, "; "), base::ErrorKind::invalid);
}

// The size is first judged from the file's metadata, so an oversized file is refused before any
// read.
Result<std::string> ReadSummaryFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(
        Sprintf("failed to stat summary file '%s': %v", path, base::SysError("stat", path, errno)));
  }
  if (st.st_size > static_cast<off_t>(kMaxSummaryBytes)) {
    return Fail(Sprintf("summary file '%s' exceeds %d bytes (64KB) with size %d bytes", path,
                        kMaxSummaryBytes, static_cast<int64_t>(st.st_size)));
  }
  // The file may have grown since its size was looked at.
  auto data = ReadInput(path, kMaxSummaryBytes);
  // ReadInput returns at most kMaxSummaryBytes + 1 bytes here.
  if (!data) return Fail(Sprintf("failed to read summary file '%s': %v", path, data.error()));
  // More than the limit means the file grew past it after the stat.
  if (data->size() > kMaxSummaryBytes) {
    return Fail(Sprintf("summary file '%s' exceeds %d bytes (64KB)", path, kMaxSummaryBytes));
  }
  return std::move(*data);
}

// Counts code points and records in `cut` the byte offset where code point number kMaxContextRunes
// + 1 begins. With a limit of 256 and a 300-code-point context, the first 256 are kept; at 256 or
// fewer, the trimmed text is returned byte for byte.
std::string NormalizeContext(std::string_view context) {
  std::string_view trimmed = base::TrimSpace(context);
  size_t runes = 0;
  size_t cut = 0;
  for (size_t i = 0; i < trimmed.size(); ++runes) {
    if (runes == kMaxContextRunes) cut = i;
    i += base::utf8::Decode(trimmed.substr(i)).width;
  }
  if (runes <= kMaxContextRunes) return std::string(trimmed);
  // Cutting goes through code points, so a broken byte in the kept part becomes U+FFFD.
  std::string out;
  for (size_t i = 0; i < cut;) {
    auto d = base::utf8::Decode(trimmed.substr(i));
    base::utf8::Append(out, d.rune);
    i += d.width;
  }
  return out;
}

}  // namespace internal

namespace {

// The values the flag parser writes for one run of the command.
struct Flags {
  std::string context;
  std::string style;
  std::string summary;
  std::string summary_file;
  std::string mode;
  int64_t priority = 0;
};

Result<void> RunAnnotate(const cli::Args& args, const Flags& f) {
  if (!args.empty()) return Fail(Sprintf("unexpected arguments: %s", base::JoinStrings(args, " ")));
  if (auto valid = internal::ValidateFlags(f.context, f.style, f.mode, f.priority); !valid) {
    return Fail(Sprintf("validation error: %v", valid.error()));
  }
  // The environment variable overrides the default path.
  std::string path = base::env::Get("KORVANE_ANNOTATIONS_FILE");
  if (path.empty()) path = kDefaultPath;

  std::string summary;
  // A non-blank --summary-file wins over --summary.
  if (!base::TrimSpace(f.summary_file).empty()) {
    summary = ZORV_TRY(internal::ReadSummaryFile(f.summary_file));
  } else {
    summary = f.summary;
  }
  // An inline summary over the limit is cut to kMaxSummaryBytes bytes instead of being refused,
  // unlike a summary file.
  if (summary.size() > kMaxSummaryBytes) summary.resize(kMaxSummaryBytes);

  auto result = CLI(path).Annotate(f.context, f.style, summary, f.mode, f.priority);
  if (!result) return Fail(Sprintf("annotation failed: %v", result.error()));
  base::out::Write(base::out::Stream::out, json::MarshalIndent(*result, "", "  ") + "\n");
  return {};
}

// The rest of the record, built when a run or help reaches the command.
void BuildAnnotateCommand(cli::Command& cmd) {
  // The flags live in a shared_ptr that the run callback captures, so their storage outlives this
  // builder.
  auto flags = std::make_shared<Flags>();
  cmd.SetLong(
      "Create and manage Korvane annotations for pipeline execution context.\n"
      "\n"
      "Annotations help you add custom notes and context to your pipeline execution steps.\n"
      "\n"
      "Examples:\n"
      "  zorv annotate --context build-status --style info --summary \"Build completed\"\n"
      "  zorv annotate --context deployment --style success --summary-file ./deploy-notes.md\n"
      "  zorv annotate --context test-results --style warning --summary \"2 tests were flaky\" "
      "--priority 5");
  cmd.Flags()
      .String(&flags->context, "context", "", "",
              "Context of the step (used as ID) - required (max 256)")
      .MarkRequired();
  cmd.Flags().String(&flags->style, "style", "", "info",
                     "Annotation style (info|success|warning|error)");
  cmd.Flags().String(&flags->summary, "summary", "", "",
                     "Inline summary content (markdown). Use --summary-file to read from a file");
  cmd.Flags().String(&flags->summary_file, "summary-file", "", "",
                     "Path to summary file (.txt or .md)");
  cmd.Flags().String(&flags->mode, "mode", "", "replace",
                     "Annotation mode (append|replace|delete)");
  // The default of 3 falls inside the 1..10 range that ValidateFlags enforces.
  cmd.Flags().Int(&flags->priority, "priority", "", 3, "Annotation priority (1-10)");
  cmd.SetRun([flags](const base::Context&, cli::Command&, const cli::Args& args) {
    return RunAnnotate(args, *flags);
  });
}

}  // namespace

// BuildAnnotateCommand runs only when a run or help reaches "annotate", so the flags are
// registered then.
std::unique_ptr<cli::Command> NewAnnotateCommand() {
  return cli::NewDeferredCommand("annotate", "Create and manage Korvane annotations",
                                 BuildAnnotateCommand);
}

}  // namespace zorv::annotations
