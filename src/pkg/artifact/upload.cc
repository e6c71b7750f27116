// `artifact upload`: sources become upload entries with registry paths, the entries are
// uploaded, and the step's upload record is merged under a lock.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/json_fields.h"
#include "base/out.h"
#include "base/regex.h"
#include "base/strings.h"
#include "pkg/artifact/artifact.h"
#include "pkg/artifact/artifact_internal.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::artifact {
namespace internal {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Sprintf;

// "/A/V/" then "D/" when D is given: the registry path every entry starts with.
std::string DestPrefix(std::string_view name, std::string_view version,
                       std::string_view destination) {
  // Example: name "pipe", version "v42" and destination "cache" give "/pipe/v42/cache/". An empty
  // destination gives "/pipe/v42/".
  std::string p = "/" + std::string(name) + "/" + std::string(version) + "/";
  if (!destination.empty()) p += std::string(destination) + "/";
  return p;
}

// The size is shown through FormatBytes. For example, 6 GiB is printed as "6.0 GB".
Error SizeError(const std::string& path, int64_t size) {
  return Error(
      Sprintf("file %q (%s) exceeds the 5 GiB per-file upload limit", path, FormatBytes(size)));
}

bool IsPattern(std::string_view source) {
  return source.find_first_of("(*+?[\\|") != std::string_view::npos;
}

// The regular-expression reading of a pattern that matched nothing as a glob: files at any
// depth below the pattern's directory whose names contain a match.
Result<std::vector<std::string>> MatchByRegex(const std::string& source) {
  // Only the base name becomes the expression. The directory part is taken literally as the place
  // to walk.
  auto re = base::CompileRegexp(fs::Base(source));
  if (!re) return Fail(Errorf("invalid pattern: %w", re.error()));
  const std::string dir = fs::Dir(source);
  std::vector<std::string> out;
  auto walked = fs::Walk(dir, [&](const fs::WalkEntry& e) {
    // Directories are never matches, though links and other entries can be. PartialMatch accepts a
    // name containing a match anywhere, so "a+" matches "xaay".
    if (e.type != fs::EntryType::dir && RE2::PartialMatch(e.name, **re)) {
      std::string_view p = e.path;
      // Example: source "(a|b).txt" walks "." and yields "sub/a.txt" rather than "./sub/a.txt".
      if (dir == "." && p.starts_with("./")) p.remove_prefix(2);
      out.emplace_back(p);
    }
    return fs::WalkAction::next;
  });
  (void)walked;  // a directory that is not there holds no matches
  if (out.empty()) return Fail(Sprintf("no files matched pattern: %s", source));
  return out;
}

// The working directory as a pattern's matches are judged against: resolved, and as the shell
// names it (the logical path keeps the links the user went through).
struct Workspace {
  std::string real;
  std::string logical;
};

// Example with dir "/w": "/w" and "/w/x" are within it, while "/wx" is not. Dir "/" contains every
// path.
bool Within(std::string_view path, const std::string& dir) {
  return dir == "/" || path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// A pattern can match a path the user never looked at: a link that a checked-out repository
// plants in dist/ pointing at the runner's credentials, or a file below such a link to a
// directory (dist/up/* with dist/up -> /root/.ssh). A match is taken when its real path, every
// link resolved, lies inside the working directory. One outside is refused when it is itself a
// link, or when the pattern put it inside: a pattern that names a place outside
// (../out/*.zip) still finds the files there.
bool LeavesWorkspace(const std::string& path, const Workspace& ws) {
  auto real = fs::RealPath(path);
  // A dangling link fails later as any missing file does.
  if (!real || Within(*real, ws.real)) return false;
  struct stat st {};
  // A match that is itself a link leading outside is refused, whatever the pattern named.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  // Example with /w as the working directory: "/w/dist/up/key", reached through a linked
  // directory, is named inside /w, so it is refused. "../out/a.zip" is named outside, so it is
  // kept. If Abs fails, the match is kept.
  auto named = fs::Abs(path);
  return named && (Within(*named, ws.logical) || Within(*named, ws.real));
}

}  // namespace

// The divisor is 1024 even though the labels read kB, MB and so on. Example: 1536 gives "1.5 kB".
std::string FormatBytes(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return Sprintf("%d B", n);
  int64_t div = kUnit;
  int exp = 0;
  // Example: 5368709120 passes through 5242880 and 5120 and stops at 5. That leaves div = 2^30 and
  // exp = 2, so the result is "5.0 GB".
  for (int64_t m = n / kUnit; m >= kUnit; m /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  // The largest int64 reaches exp 5 ('E'), so the index stays inside the letters.
  return Sprintf("%.1f %cB", static_cast<double>(n) / static_cast<double>(div),
                 static_cast<int>("kMGTPE"[exp]));
}

// A plain path only has to exist. stat follows links, and the path's type is judged later. A
// pattern is tried as a glob first, and a glob error or an empty match list falls through to the
// regular-expression reading.
Result<std::vector<std::string>> ResolveFilePath(const std::string& source) {
  if (!IsPattern(source)) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
      return Fail(Errorf("failed to access file: %w", base::SysError("stat", source, errno)));
    }
    return std::vector<std::string>{source};
  }
  auto matches = fs::Glob(source);
  if (matches && !matches->empty()) return std::move(*matches);
  return MatchByRegex(source);
}

// Example: "/w/build/app.zip" with "pipe", "v42" and no destination becomes "/pipe/v42/app.zip".
UploadEntry FileEntry(const std::string& path, int64_t size, std::string_view name,
                      std::string_view version, std::string_view destination) {
  return UploadEntry{.localPath = path,
                     .destPath = DestPrefix(name, version, destination) + fs::Base(path),
                     .size = size};
}

Result<std::vector<UploadEntry>> WalkDir(const std::string& root, std::string_view name,
                                         std::string_view version, std::string_view destination) {
  // The directory's own name is kept in the registry path. A root of "." or "/" has no usable
  // name, so its files sit directly under the prefix.
  std::string top = fs::Base(root);
  if (top == "." || top == "/") top.clear();
  const std::string prefix = DestPrefix(name, version, destination);
  std::vector<UploadEntry> out;
  std::optional<Error> failed;
  auto walked = fs::Walk(
      root,
      [&](const fs::WalkEntry& e) {
        // Depth 0 is the root itself, and directories only lead further down.
        if (e.depth == 0 || e.type == fs::EntryType::dir) return fs::WalkAction::next;
        struct stat st {};
        // lstat does not follow links, so a link below the root is seen as a link and skipped by
        // the check that follows.
        if (::lstat(e.path.c_str(), &st) != 0) {
          failed = Errorf("stat %s: %w", e.path, base::SysError("lstat", e.path, errno));
          return fs::WalkAction::stop;
        }
        // Links and special files inside a directory are not uploaded.
        if (!S_ISREG(st.st_mode)) return fs::WalkAction::next;
        auto rel = fs::Rel(root, e.path);
        if (!rel) {
          failed = Errorf("relative path for %s: %w", e.path, rel.error());
          return fs::WalkAction::stop;
        }
        // A relative path that climbs out of the root is a hard failure for the whole walk, not a
        // skipped file.
        if (rel->starts_with("../")) {
          failed = Error(Sprintf("refusing %s: path escapes source directory", e.path));
          return fs::WalkAction::stop;
        }
        // One oversized file ends the walk, and with it the collection of every source.
        if (st.st_size > kMaxFileBytes) {
          failed = SizeError(e.path, st.st_size);
          return fs::WalkAction::stop;
        }
        // Example: root "/w/cache" and file "/w/cache/a/b.txt" give "/pipe/v42/cache/a/b.txt".
        std::string r = top.empty() ? *rel : top + "/" + *rel;
        out.push_back(UploadEntry{.localPath = e.path, .destPath = prefix + r, .size = st.st_size});
        return fs::WalkAction::next;
      },
      [&](const std::string&, const Error& err) {
        failed = err;
        return fs::WalkAction::stop;
      });
  // Whatever ends the walk, the root it was walking is named.
  if (!walked) failed = walked.error();
  if (failed) return Fail(Errorf("failed to walk %s: %w", root, *failed));
  return out;
}

Result<std::vector<UploadEntry>> CollectEntries(const std::vector<std::string>& sources,
                                                std::string_view name, std::string_view version,
                                                std::string_view destination) {
  std::vector<UploadEntry> out;
  // The working directory is resolved only when a pattern first yields a match. Plain paths never
  // need it.
  std::optional<Workspace> ws;
  for (const auto& source : sources) {
    const bool pattern = IsPattern(source);
    for (const auto& path : ZORV_TRY(ResolveFilePath(source))) {
      // Only pattern matches are checked against the workspace. A path named directly is taken as
      // given, links included.
      if (pattern) {
        if (!ws) {
          auto real = fs::RealPath(".");
          if (!real) return Fail(Errorf("cannot resolve the working directory: %w", real.error()));
          auto logical = fs::Getwd();
          // When the logical path cannot be had, the resolved one serves for both.
          ws = Workspace{.real = *real, .logical = logical ? std::move(*logical) : *real};
        }
        // A refused match is only warned about on stderr. Collection goes on with the next path.
        if (LeavesWorkspace(path, *ws)) {
          base::out::Write(
              base::out::Stream::err,
              Sprintf("Warning: skipping %q: symbolic link points outside the working directory\n",
                      path));
          continue;
        }
      }
      auto abs = fs::Abs(path);
      if (!abs) return Fail(Errorf("cannot resolve %q: %w", path, abs.error()));
      struct stat st {};
      // stat follows links, so a link given as a source is uploaded as its target, under the
      // link's own name.
      if (::stat(abs->c_str(), &st) != 0) {
        return Fail(Errorf("cannot access %q: %w", *abs, base::SysError("stat", *abs, errno)));
      }
      if (S_ISDIR(st.st_mode)) {
        auto walked = ZORV_TRY(WalkDir(*abs, name, version, destination));
        out.insert(out.end(), std::make_move_iterator(walked.begin()),
                   std::make_move_iterator(walked.end()));
      } else if (S_ISREG(st.st_mode)) {
        if (st.st_size > kMaxFileBytes) return Fail(SizeError(*abs, st.st_size));
        out.push_back(FileEntry(*abs, st.st_size, name, version, destination));
      }
    }
  }
  return out;
}

// ---- the record ---------------------------------------------------------------------------

namespace {

// Maps the record's file fields to their JSON names. The hash is left out when empty.
constexpr json::Fields kPushedFileFields{
    "artifact.pushedFile",
    json::Member("name", &PushedFile::Name),
    json::Member("sourcePath", &PushedFile::SourcePath),
    json::Member("destination", &PushedFile::Destination),
    json::Member("size", &PushedFile::Size),
    json::Member("uploadedAt", &PushedFile::UploadedAt),
    json::Member("sha256", &PushedFile::SHA256, json::Omit::empty)};

constexpr json::Fields kArtifactOutputFields{
    ArtifactOutput::kGoTypeName,
    json::Member("artifactName", &ArtifactOutput::ArtifactName),
    json::Member("version", &ArtifactOutput::Version),
    json::Member("registry", &ArtifactOutput::Registry),
    json::Member("qdxPackageUuid", &ArtifactOutput::QdxPackageUUID, json::Omit::empty),
    json::Member("qdxVersionUuid", &ArtifactOutput::QdxVersionUUID, json::Omit::empty),
    json::Member("fileCount", &ArtifactOutput::FileCount),
    json::Member("totalBytes", &ArtifactOutput::TotalBytes),
    json::Member("files", &ArtifactOutput::Files)};

}  // namespace

// Gives both record types their WriteJSON and ReadJSON from the tables above.
ZORV_JSON_FIELDS(PushedFile, kPushedFileFields)
ZORV_JSON_FIELDS(ArtifactOutput, kArtifactOutputFields)

Result<ArtifactOutput> ReadArtifactOutput(const std::string& path) {
  // Any failure here (a missing file, bad JSON, a wrong shape) is returned. WriteArtifactOutput
  // treats all of them alike as "no earlier record".
  std::string data = ZORV_TRY(fs::ReadFile(path));
  nlohmann::json parsed = ZORV_TRY(json::Parse(data));
  ArtifactOutput out;
  ZORV_CHECK(out.ReadJSON(parsed));
  return out;
}

// Entries are keyed by destination, and the new record's entry wins. Example: existing [a, b] and
// next [b', c] give [a, b', c].
ArtifactOutput MergeArtifactOutputs(const ArtifactOutput& existing, const ArtifactOutput& next) {
  std::map<std::string, const PushedFile*> by_dest;
  for (const auto& f : existing.Files) by_dest[f.Destination] = &f;
  for (const auto& f : next.Files) by_dest[f.Destination] = &f;

  ArtifactOutput out;
  out.ArtifactName = next.ArtifactName;
  out.Version = next.Version;
  out.Registry = next.Registry;
  // Ids from an earlier upload survive a later one whose answers held none.
  out.QdxPackageUUID = next.QdxPackageUUID.empty() ? existing.QdxPackageUUID : next.QdxPackageUUID;
  out.QdxVersionUUID = next.QdxVersionUUID.empty() ? existing.QdxVersionUUID : next.QdxVersionUUID;
  std::set<std::string> seen;
  for (const auto& f : existing.Files) {
    out.Files.push_back(*by_dest[f.Destination]);
    seen.insert(f.Destination);
  }
  for (const auto& f : next.Files) {
    if (!seen.contains(f.Destination)) out.Files.push_back(f);
  }
  // Count and bytes are recomputed from the merged list, so a replaced file is counted once, at
  // its new size.
  out.FileCount = static_cast<int64_t>(out.Files.size());
  for (const auto& f : out.Files) out.TotalBytes += f.Size;
  return out;
}

Result<void> WriteArtifactOutput(const ArtifactOutput& record) {
  const std::string path = base::env::Get("KORVANE_ARTIFACT_FILE_PATH");
  if (path.empty()) return {};
  // The record's directory is created first, so that the lock file beside the record can be
  // opened.
  ZORV_CHECK(fs::MkdirAll(fs::Dir(path), 0755));
  // The lock lives on its own file, so it stays in place while the record itself is replaced.
  auto lock = fs::FileLock::Open(path + ".lock");
  if (!lock) return Fail(Errorf("open artifact lock file: %w", lock.error()));
  // The lock is held across the read, the merge and the write below, so concurrent uploads in one
  // step each merge onto the other's result.
  if (auto held = lock->Lock(); !held) {
    return Fail(Errorf("acquire artifact lock: %w", held.error()));
  }
  ArtifactOutput merged = record;
  // An unreadable or malformed earlier record is dropped. The new record is then written alone
  // over it.
  if (auto existing = ReadArtifactOutput(path)) merged = MergeArtifactOutputs(*existing, record);
  // Replaced whole, so a failure while writing never leaves the earlier uploads' record cut.
  return fs::WriteFileAtomic(path, json::MarshalIndent(merged, "", "  "), 0644);
}

}  // namespace internal

// ---- the command --------------------------------------------------------------------------

namespace {

namespace cli = base::cli;
namespace fs = base::fs;
namespace stepenv = util::stepenv;
using base::Fail;
using base::Result;
using base::Sprintf;

// A "." or ".." segment would move a file to another place in the registry than the one
// printed (or out of the artifact), since the push URL is cleaned as a path.
Result<void> RefuseDotSegments(std::string_view what, std::string_view value) {
  // Splitting on "/" judges whole segments only. "a/../b" is refused, while "a..b" or an empty
  // segment passes.
  for (std::string_view seg : base::Split(value, '/')) {
    if (seg == "." || seg == "..") {
      return Fail(Sprintf("%s %q: \".\" and \"..\" path segments are not allowed", what, value),
                  base::ErrorKind::invalid);
    }
  }
  return {};
}

Result<std::string> Required(std::string_view name, const std::string& value) {
  if (value.empty()) return Fail(Sprintf("%s environment variable is required", name));
  return value;
}

}  // namespace

namespace internal {

// Values are required in the documented order: account, URL, registry, pipeline id, build id. The
// first missing one is the only one reported.
Result<void> CheckSettings(Settings& s) {
  s.account = ZORV_TRY(Required(stepenv::kAccountID, stepenv::AccountID()));
  // Normalizing before the emptiness test makes a value of only spaces, or just "/", count as
  // missing.
  s.base_url = NormalizePkgURL(base::env::Get("KORVANE_QDX_URL"));
  if (s.base_url.empty()) return Fail("QDX URL is required: set KORVANE_QDX_URL");
  s.registry =
      ZORV_TRY(Required("CI_NATIVE_QDX_REGISTRY", base::env::Get("CI_NATIVE_QDX_REGISTRY")));
  s.name = ZORV_TRY(Required(stepenv::kPipelineUniqueID, stepenv::PipelineUniqueID()));
  const std::string build = ZORV_TRY(Required(stepenv::kBuildID, stepenv::BuildID()));
  // Example: build "42" becomes version "v42".
  s.version = "v" + build;
  // A missing token is no error yet: each file's upload then fails, naming it.
  s.token = base::env::Get("KORVANE_QDX_TOKEN");

  ZORV_CHECK(RefuseDotSegments(stepenv::kAccountID, s.account));
  ZORV_CHECK(RefuseDotSegments("CI_NATIVE_QDX_REGISTRY", s.registry));
  ZORV_CHECK(RefuseDotSegments(stepenv::kPipelineUniqueID, s.name));
  // The dot check runs on the raw build id. After the "v" prefix, ".." would become "v.." and pass
  // unnoticed.
  ZORV_CHECK(RefuseDotSegments(stepenv::kBuildID, build));
  ZORV_CHECK(RefuseDotSegments("--destination", s.destination));
  return {};
}

}  // namespace internal

namespace {

Result<void> RunUpload(const cli::Args& args, const internal::Settings& s) {
  // Only URL, token and timeout are set. The retry delay, random source and upload path keep their
  // defaults.
  internal::Registry registry_client(
      internal::Registry::Options{.base_url = s.base_url, .token = s.token, .timeout = s.timeout});
  const std::string& registry = s.registry;
  const std::string& name = s.name;
  const std::string& version = s.version;

  std::vector<std::string> sources;
  for (const auto& arg : args) {
    for (std::string_view piece : base::Split(arg, ',')) {
      std::string_view source = base::TrimSpace(piece);
      if (!source.empty()) sources.emplace_back(source);
    }
  }
  base::out::Write(base::out::Stream::out, Sprintf("Scanning %d source(s)...\n", sources.size()));
  auto entries = ZORV_TRY(internal::CollectEntries(sources, name, version, s.destination));
  // This is reached when every match was skipped, or when the sources held only empty directories
  // or non-regular files.
  if (entries.empty()) {
    return Fail(Sprintf("no files found in source(s): %s", base::JoinStrings(sources, ", ")));
  }
  int64_t total = 0;
  for (const auto& e : entries) total += e.size;
  base::out::Write(base::out::Stream::out,
                   Sprintf("Found %d file(s) (%s) \u2014 uploading to registry %q...\n",
                           entries.size(), internal::FormatBytes(total), registry));

  // The background context is never cancelled, so each request is bounded only by the client's
  // timeout. This fails only when a worker itself breaks.
  auto results = ZORV_TRY(
      registry_client.ParallelUpload(base::Context::Background(), entries, s.account, registry));

  internal::ArtifactOutput record{.ArtifactName = name, .Version = version, .Registry = registry};
  std::vector<const internal::UploadResult*> failures;
  for (const auto& r : results) {
    if (r.err) {
      failures.push_back(&r);
      continue;
    }
    record.Files.push_back(r.file);
    record.TotalBytes += r.file.Size;
    // The first non-empty ids in finishing order become the record's ids.
    if (record.QdxPackageUUID.empty()) record.QdxPackageUUID = r.qdxPackageUUID;
    if (record.QdxVersionUUID.empty()) record.QdxVersionUUID = r.qdxVersionUUID;
  }
  record.FileCount = static_cast<int64_t>(record.Files.size());

  // The record is written only when every file went up. After any failure it stays as it was, even
  // though the successful files are already in the registry.
  if (!failures.empty()) {
    std::string text = Sprintf("\nFailed uploads (%d):\n", failures.size());
    for (const auto* f : failures) {
      text += Sprintf("  - %s: %v\n", fs::Base(f->entry.localPath), *f->err);
    }
    base::out::Write(base::out::Stream::err, text);
    return Fail(Sprintf("%d of %d file(s) failed to upload", failures.size(), entries.size()));
  }
  // When KORVANE_ARTIFACT_FILE_PATH is unset, this does nothing and the run still succeeds.
  if (auto written = internal::WriteArtifactOutput(record); !written) {
    return Fail(base::Errorf("failed to write artifact output file: %w", written.error()));
  }
  base::out::Write(
      base::out::Stream::out,
      Sprintf("Successfully uploaded %d file(s) to registry %q\n", record.FileCount, registry));
  return {};
}

constexpr std::string_view kUploadLong =
    "Upload artifact files or directories to Korvane Artifact Registry.\n"
    "\n"
    "Each <source> argument may be:\n"
    "  - A file path         uploaded directly under the artifact version\n"
    "  - A directory         walked recursively; its basename is preserved in the\n"
    "                        registry path (./cache \u2192 name/version/[dest/]cache/<rel>)\n"
    "  - A glob pattern      e.g. *.zip or dir/* \u2014 matched files are uploaded\n"
    "  - Comma-separated     e.g. \"./dist/*.zip,./reports/*.xml\" (or multiple args)\n"
    "\n"
    "All files including hidden ones (names starting with \".\") are included.\n"
    "\n"
    "After a successful upload a JSON summary is written to $KORVANE_ARTIFACT_FILE_PATH\n"
    "(if set) so Pellomarc receives a unified record of everything pushed in the step.\n"
    "\n"
    "Required environment variables:\n"
    "  KORVANE_ACCOUNT_ID          Korvane account ID\n"
    "  KORVANE_QDX_TOKEN           Authentication token for QDX\n"
    "  KORVANE_QDX_URL             Base URL for Korvane Artifact Registry\n"
    "  CI_NATIVE_QDX_REGISTRY      Target registry name\n"
    "  KORVANE_PIPELINE_UNIQUE_ID  Artifact name (pipeline unique identifier)\n"
    "  KORVANE_BUILD_ID            Build ID (used as artifact version)\n"
    "\n"
    "Examples:\n"
    "  zorv artifact upload ./build/app.zip\n"
    "  zorv artifact upload ./cache-dir --destination cache\n"
    "  zorv artifact upload './dist/*.tar.gz,./reports/*.xml'\n"
    "  zorv artifact upload ./bin ./reports --destination results\n"
    "  zorv artifact upload ./large-file.tar.gz --timeout 2h";

// Flag values are parsed into the shared Settings. Each run copies them before CheckSettings fills
// in the environment's part, so the flag storage itself is never changed by a run.
std::unique_ptr<cli::Command> NewUploadCmd() {
  auto flags = std::make_shared<internal::Settings>();
  auto cmd = std::make_unique<cli::Command>("upload <source> [<source>...]");
  cmd->SetShort("Upload artifacts to Korvane Artifact Registry");
  cmd->SetLong(std::string(kUploadLong));
  // At least one argument is required, although after comma splitting it may still yield no
  // source. An argument such as "," then leads to the "no files found" failure.
  cmd->SetArgs(cli::MinimumNArgs(1));
  cmd->Flags().String(&flags->destination, "destination", "", "",
                      "Destination subdirectory within the artifact version");
  cmd->Flags().Duration(
      &flags->timeout, "timeout", "", std::chrono::minutes(10),
      "Per-file upload timeout (e.g. 30m, 2h). Increase for large files on slow connections.");
  cmd->SetRun([flags](const base::Context&, cli::Command&, const cli::Args& args) -> Result<void> {
    internal::Settings settings = *flags;
    ZORV_CHECK(internal::CheckSettings(settings));
    return RunUpload(args, settings);
  });
  return cmd;
}

// The rest of the record, built when a run or help reaches the command.
void BuildArtifactCommand(cli::Command& group) {
  group.SetLong("Push generic artifacts to Korvane Artifact Registry (QDX).");
  group.AddCommand(NewUploadCmd());
}

}  // namespace

// BuildArtifactCommand runs only when a run or help reaches this group, so the subcommand is not
// built otherwise.
std::unique_ptr<cli::Command> NewArtifactCommand() {
  return cli::NewDeferredCommand("artifact", "Manage artifacts in Korvane Artifact Registry",
                                 BuildArtifactCommand);
}

}  // namespace zorv::artifact
