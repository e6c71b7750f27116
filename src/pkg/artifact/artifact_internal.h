// The pieces of `artifact upload` that its tests reach: the upload entries and records, the
// registry client with its upload workers, and the resolution of sources into entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace zorv::artifact::internal {

// ---- records ------------------------------------------------------------------------------

// The largest file one request may carry: 5 GiB (exactly 5 GiB is allowed).
inline constexpr int64_t kMaxFileBytes = 5368709120;

// One file to upload: its absolute local path, its path below the registry's files root
// (starting with "/") and its size.
struct UploadEntry {
  std::string localPath;
  std::string destPath;
  int64_t size = 0;
};

// One uploaded file as the record lists it.
struct PushedFile {
  std::string Name;
  std::string SourcePath;
  std::string Destination;
  int64_t Size = 0;
  std::string UploadedAt;  // RFC 3339, local time
  std::string SHA256;      // left out when empty

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& v);
};

// The upload record of a step, merged across its uploads.
struct ArtifactOutput {
  static constexpr std::string_view kGoTypeName = "artifact.artifactOutput";

  std::string ArtifactName;
  std::string Version;
  std::string Registry;
  std::string QdxPackageUUID;  // left out when empty
  std::string QdxVersionUUID;  // left out when empty
  int64_t FileCount = 0;
  int64_t TotalBytes = 0;
  std::vector<PushedFile> Files;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& v);
};

// The outcome of one file's upload; `err` is empty on success.
struct UploadResult {
  UploadEntry entry;
  PushedFile file;
  std::string qdxPackageUUID;
  std::string qdxVersionUUID;
  std::optional<base::Error> err;
};

// ---- the registry -------------------------------------------------------------------------

// Trimmed, without one trailing "/", with "https://" in front when it names no scheme.
std::string NormalizePkgURL(std::string_view text);

// base + "/pkg/<account>/<registry>/files/<path pieces>", each piece one escaped segment.
base::Result<std::string> BuildPushURL(std::string_view base, std::string_view account,
                                       std::string_view registry, std::string_view path);

// A successful push: the record and the ids the registry reported (possibly empty).
struct Pushed {
  PushedFile file;
  std::string package_id;
  std::string version_id;
};

// The client of the artifact registry: its own HTTP client (no proxy, fixed time-outs, a
// connection kept alive per worker), the retry rule and the upload workers.
class Registry {
 public:
  struct Options {
    // The registry's base URL, as NormalizePkgURL leaves it.
    std::string base_url;
    // The token of every request; empty fails each attempt, naming KORVANE_QDX_TOKEN.
    std::string token;
    // The limit of one whole request, body included (the command's --timeout).
    std::chrono::nanoseconds timeout = std::chrono::minutes(10);
    // The first wait between attempts; each later wait doubles it, plus up to half of it.
    std::chrono::milliseconds first_delay = std::chrono::seconds(2);
    // A uniform random number in [0, 1); empty for base::RandomUnit.
    std::function<double()> random;
    // The whole upload of one entry in a worker; empty for UploadWithRetry.
    std::function<base::Result<Pushed>(const base::Context&, const UploadEntry&)> upload;
  };

  explicit Registry(Options options);

  // One authenticated, streamed PUT of `body`; the answer whatever its status. `restart`
  // rewinds `body`, so the request can go again when a kept connection turns out closed.
  base::Result<base::http::Response> PushGenericFile(
      const base::Context& ctx, std::string_view account, std::string_view registry,
      std::string_view path, std::string_view content_type, const base::http::BodySource& body,
      const std::function<base::Result<void>()>& restart,
      const base::http::BodySink& excerpt) const;

  // One attempt for one entry: prints its "Uploading" line, sends the file and judges the
  // answer. Final failures carry ErrorKind::permanent.
  base::Result<Pushed> PushEntry(const base::Context& ctx, const UploadEntry& entry,
                                 std::string_view account, std::string_view registry) const;

  // PushEntry up to three times, waiting between attempts, unless a failure is final.
  base::Result<Pushed> UploadWithRetry(const base::Context& ctx, const UploadEntry& entry,
                                       std::string_view account, std::string_view registry) const;

  // Every entry on up to five workers; the results in the order the uploads finished. An
  // upload that throws is that entry's failure; the whole fails only when a worker itself does.
  base::Result<std::vector<UploadResult>> ParallelUpload(const base::Context& ctx,
                                                         const std::vector<UploadEntry>& entries,
                                                         std::string_view account,
                                                         std::string_view registry) const;

  // The wait after failed attempt `attempt` (1 or 2) for a random draw `r` in [0, 1).
  std::chrono::milliseconds RetryDelay(int attempt, double r) const;

 private:
  // The upload of one entry in a worker, an exception turned into its failure.
  base::Result<Pushed> UploadOne(const base::Context& ctx, const UploadEntry& entry,
                                 std::string_view account, std::string_view registry) const;

  Options options_;
  base::http::Client client_;
};

// ---- the command's settings ---------------------------------------------------------------

// What one run of the command works with: the flags, then the environment, completed once by
// CheckSettings before anything is scanned and only read afterwards.
struct Settings {
  std::string destination;                                      // --destination
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);  // --timeout
  std::string account, base_url, registry, name, version, token;
};

// Fills the environment's part of `s`, failing at the first value missing (in the order the
// command documents) or holding a "." or ".." path segment.
base::Result<void> CheckSettings(Settings& s);

// ---- sources and the record ---------------------------------------------------------------

// "512 B", "1.0 kB", "1.5 kB", "5.0 GB".
std::string FormatBytes(int64_t n);

// The paths one source names: itself, its glob matches, or the files whose names match it as
// a regular expression.
base::Result<std::vector<std::string>> ResolveFilePath(const std::string& source);

// Every regular file below `root` (an absolute directory), with its registry path.
base::Result<std::vector<UploadEntry>> WalkDir(const std::string& root, std::string_view name,
                                               std::string_view version,
                                               std::string_view destination);

// One file given directly: its registry path is "/A/V/[D/]<base name>".
UploadEntry FileEntry(const std::string& path, int64_t size, std::string_view name,
                      std::string_view version, std::string_view destination);

// All entries of the sources, in order; the first error ends the collection.
base::Result<std::vector<UploadEntry>> CollectEntries(const std::vector<std::string>& sources,
                                                      std::string_view name,
                                                      std::string_view version,
                                                      std::string_view destination);

base::Result<ArtifactOutput> ReadArtifactOutput(const std::string& path);

// The existing record's files in their order with the new values in place, then the new
// destinations; names and version from the new record, ids from it unless empty.
ArtifactOutput MergeArtifactOutputs(const ArtifactOutput& existing, const ArtifactOutput& next);

// Writes (or merges into) the record at KORVANE_ARTIFACT_FILE_PATH under its lock; nothing
// when the variable is empty.
base::Result<void> WriteArtifactOutput(const ArtifactOutput& record);

}  // namespace zorv::artifact::internal
