#include "pkg/agents/checksums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <optional>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/glob.h"
#include "base/hash.h"
#include "base/parse.h"
#include "base/proc.h"
#include "base/strings.h"
#include "pkg/agents/parallelism.h"
#include "pkg/log/log.h"
#include "pkg/util/stepenv/stepenv.h"

namespace zorv::agents {
namespace {

using base::Errorf;
using base::Fail;
using base::Result;

constexpr std::string_view kCodeSuffixes[] = {".java", ".class",
                                              ".jar",  ".py",
                                              ".pyx",  ".pyi",
                                              ".pyc",  ".kt",
                                              ".kts",  ".scala",
                                              ".sc",   ".cs",
                                              ".csx",  ".rb",
                                              ".rbw",  ".js",
                                              ".mjs",  ".jsx",
                                              ".ts",   ".tsx",
                                              ".d.ts", ".qvdconfig.yaml"};

const std::vector<std::string>& DefaultNonCodeGlobs() {
  static const std::vector<std::string> globs = {"**/BUILD",
                                                 "**/BUILD.bazel",
                                                 "**/WORKSPACE",
                                                 "**/WORKSPACE.bazel",
                                                 "**/MODULE.bazel",
                                                 "**/*.bzl",
                                                 "**/pom.xml",
                                                 "**/build.gradle",
                                                 "**/build.gradle.kts",
                                                 "**/settings.gradle",
                                                 "**/settings.gradle.kts",
                                                 "**/gradle.properties",
                                                 "**/requirements.txt",
                                                 "**/requirements-*.txt",
                                                 "**/pyproject.toml",
                                                 "**/poetry.lock",
                                                 "**/package.json",
                                                 "**/package-lock.json",
                                                 "**/yarn.lock",
                                                 "**/pnpm-lock.yaml",
                                                 "**/go.mod",
                                                 "**/go.sum",
                                                 "**/Cargo.toml",
                                                 "**/Cargo.lock",
                                                 "**/Gemfile",
                                                 "**/Gemfile.lock",
                                                 "**/pytest.ini",
                                                 "**/tox.ini",
                                                 "**/testng.xml",
                                                 "**/*.properties",
                                                 "**/*.yaml",
                                                 "**/*.yml",
                                                 "**/*.toml",
                                                 "**/*.ini",
                                                 "**/*.conf"};
  return globs;
}

bool IsCode(std::string_view path) {
  for (auto s : kCodeSuffixes) {
    if (path.ends_with(s)) return true;
  }
  return false;
}

// One include/exclude pattern, prepared once for many paths.
struct PathPattern {
  std::optional<base::fs::StarPattern> whole;  // the trimmed pattern
  std::optional<base::fs::StarPattern> rest;   // after a leading "**/"
  bool by_name = false;                        // no "/": also tried on the file name

  explicit PathPattern(std::string_view text) {
    text = base::TrimSpace(text);
    if (text.empty()) return;
    if (auto p = base::fs::StarPattern::Compile(text)) whole = std::move(*p);
    if (text.starts_with("**/")) {
      if (auto p = base::fs::StarPattern::Compile(text.substr(3))) rest = std::move(*p);
    }
    by_name = text.find('/') == std::string_view::npos;
  }

  bool Matches(std::string_view path) const {
    if (whole && whole->Matches(path)) return true;
    if (rest && rest->Matches(path)) return true;
    if (by_name && whole) {
      const size_t slash = path.rfind('/');
      return whole->Matches(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    return false;
  }
};

std::string& DataDirRef() {
  static std::string dir = "/addon/qvd_data";
  return dir;
}

Result<std::vector<std::string>> ReadStrings(const YAML::Node& n, const char* key) {
  std::vector<std::string> out;
  const YAML::Node v = n[key];
  if (!v || v.IsNull()) return out;
  if (!v.IsSequence()) {
    return Fail(base::Error(base::Sprintf("yaml: cannot unmarshal config.%s into []string", key)));
  }
  for (const auto& item : v) {
    if (!item.IsScalar()) {
      return Fail(
          base::Error(base::Sprintf("yaml: cannot unmarshal config.%s item into string", key)));
    }
    out.push_back(item.as<std::string>());
  }
  return out;
}

Result<QvdConfig> DecodeConfig(const std::string& text) {
  QvdConfig cfg;
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return cfg;
    if (!root.IsMap()) return Fail(base::Error("yaml: cannot unmarshal document into QvdConfig"));
    const YAML::Node c = root["config"];
    if (!c || c.IsNull()) return cfg;
    if (!c.IsMap()) return Fail(base::Error("yaml: cannot unmarshal config into Config"));
    cfg.Config.Ignore = ZORV_TRY(ReadStrings(c, "ignore"));
    if (const YAML::Node b = c["enableBazelOptimization"]; b && !b.IsNull()) {
      cfg.Config.BazelOptimization = b.as<bool>();
    }
    if (const YAML::Node t = c["bazelFileCountThreshold"]; t && !t.IsNull()) {
      cfg.Config.BazelFileCountThreshold = t.as<int64_t>();
    }
    if (const YAML::Node nc = c["nonCode"]; nc && !nc.IsNull()) {
      if (!nc.IsMap())
        return Fail(base::Error("yaml: cannot unmarshal config.nonCode into NonCodeConfig"));
      cfg.Config.NonCode.Include = ZORV_TRY(ReadStrings(nc, "include"));
      cfg.Config.NonCode.Exclude = ZORV_TRY(ReadStrings(nc, "exclude"));
    }
  } catch (const YAML::Exception& e) {
    return Fail(base::Error(std::string("yaml: ") + e.what()));
  }
  return cfg;
}

}  // namespace

const std::string& QvdDataDir() { return DataDirRef(); }
void SetQvdDataDirForTesting(std::string dir) { DataDirRef() = std::move(dir); }

Result<void> CheckNameFromEnv(std::string_view name, std::string_view value) {
  if (value.find('/') != std::string_view::npos || value == "." || value == "..") {
    return Fail(base::Error(
        base::Sprintf("invalid %s %q: must not hold \"/\" or be \".\" or \"..\"", name, value),
        base::ErrorKind::invalid));
  }
  return {};
}

Result<QvdConfig> GetQvdConfig(const std::string& workspace) {
  const std::string path = base::Sprintf("%s/%s", workspace, ".qvdconfig.yaml");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return QvdConfig{};
  auto text = base::fs::ReadFile(path);
  if (!text) return Fail(Errorf("could not read qvdconfig file: %w", text.error()));
  auto cfg = DecodeConfig(*text);
  if (!cfg) return Fail(Errorf("could not unmarshal qvdconfig file: %w", cfg.error()));
  return cfg;
}

bool MatchesPathPattern(std::string_view path, std::string_view pattern) {
  return PathPattern(pattern).Matches(path);
}

std::vector<std::string> GetNonCodeSentinelPaths(const ChecksumMap& checksums,
                                                 const std::vector<std::string>& /*ignore*/,
                                                 bool /*bazel_optimization*/,
                                                 int64_t /*bazel_file_count_threshold*/,
                                                 const std::vector<std::string>& include,
                                                 const std::vector<std::string>& exclude) {
  std::vector<std::string> out;
  if (checksums.empty()) return out;
  std::vector<PathPattern> inc, exc;
  for (const auto& p : include.empty() ? DefaultNonCodeGlobs() : include) inc.emplace_back(p);
  for (const auto& p : exclude) exc.emplace_back(p);
  for (const auto& [path, sum] : checksums) {
    if (path == KORVANE_QVD_NON_CODE_CHAIN_PATH || IsCode(path)) continue;
    bool non_code = false;
    for (const auto& p : inc) {
      if (p.Matches(path)) {
        non_code = true;
        break;
      }
    }
    if (!non_code) continue;
    for (const auto& p : exc) {
      if (p.Matches(path)) {
        non_code = false;
        break;
      }
    }
    if (non_code) out.push_back(path);
  }
  // The map is ordered by key bytes already; sorting keeps that promise explicit.
  std::sort(out.begin(), out.end());
  return out;
}

std::string FindNonCodeFiles(const ChecksumMap& checksums, const std::vector<std::string>& ignore,
                             bool bazel_optimization, int64_t bazel_file_count_threshold,
                             const std::vector<std::string>& include,
                             const std::vector<std::string>& exclude) {
  const auto paths = GetNonCodeSentinelPaths(checksums, ignore, bazel_optimization,
                                             bazel_file_count_threshold, include, exclude);
  if (log::Level() <= log::kLevelDebug) {
    log::Debugf("QVD non-code sentinel: file_count=%d paths=%v", paths.size(), paths);
  }
  return base::JoinStrings(paths, "#");
}

Result<std::pair<ChecksumMap, QvdConfig>> GetGitFileChecksums(const base::Context& ctx,
                                                              const std::string& workspace) {
  log::Debugf("Getting git file checksums from directory: %s", workspace);
  auto cfg = GetQvdConfig(workspace);
  if (!cfg) return Fail(Errorf("failed to get qvd config: %w", cfg.error()));
  base::proc::Options opts;
  opts.argv = {"git", "ls-tree", "-r", "HEAD", "."};
  opts.dir = workspace;
  auto listing = base::proc::Output(ctx, opts);
  if (!listing) return Fail(Errorf("failed to execute git ls-tree command: %w", listing.error()));

  std::vector<base::fs::StarPattern> ignore;
  for (const auto& p : cfg->Config.Ignore) {
    // A pattern the matcher rejects matches nothing.
    if (auto sp = base::fs::StarPattern::Compile(p)) ignore.push_back(std::move(*sp));
  }
  ChecksumMap map;
  for (std::string_view line : base::Split(base::TrimSpace(*listing), '\n')) {
    if (base::TrimSpace(line).empty()) continue;
    const auto fields = base::Fields(line);
    if (fields.size() < 4) {
      log::Warnf("Skipping malformed git ls-tree line: %s", line);
      continue;
    }
    const std::string_view id = fields[2];
    std::string path(fields[3]);
    for (size_t i = 4; i < fields.size(); ++i) {
      path += ' ';
      path += fields[i];
    }
    bool ignored = false;
    for (const auto& p : ignore) {
      if (p.Matches(path)) {
        ignored = true;
        break;
      }
    }
    if (ignored) {
      map[path] = 1;
      continue;
    }
    if (id.size() < 16) {
      log::Warnf("Skipping file with short checksum: %s (checksum: %s)", path, id);
      continue;
    }
    auto sum = base::ParseUint(id.substr(0, 16), 16, 64);
    if (!sum) {
      log::Warnf("Failed to parse checksum for file %s: %v", path, sum.error());
      continue;
    }
    map[path] = *sum;
  }
  const auto& c = cfg->Config;
  const std::string text =
      FindNonCodeFiles(map, c.Ignore, c.BazelOptimization, c.BazelFileCountThreshold,
                       c.NonCode.Include, c.NonCode.Exclude);
  map[std::string(KORVANE_QVD_NON_CODE_CHAIN_PATH)] = base::hash::XxHash64(text);
  log::Debugf("Successfully processed %d files from git repository", map.size());
  return std::make_pair(std::move(map), std::move(*cfg));
}

Result<std::string> WriteChecksumsToCSV(const std::string& workspace,
                                        const ChecksumMap& checksums) {
  const std::string& dir = QvdDataDir();
  if (auto r = base::fs::MkdirAll(dir, 0777); !r) {
    return Fail(Errorf("failed to create qvd_data directory: %w", r.error()));
  }
  std::string step_id = util::stepenv::StepID();
  if (step_id.empty()) step_id = "unknown";
  ZORV_CHECK(CheckNameFromEnv("KORVANE_STEP_ID", step_id));
  const auto index = GetStepStrategyIteration();
  const std::string index_text = index ? std::to_string(*index) : "0";
  const std::string name =
      base::Sprintf("checksums_%d_%s_%s.csv", base::hash::XxHash64(workspace), step_id, index_text);
  const std::string path = base::fs::Join({dir, name});

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    log::Debugf("Checksum file already exists at: %s, reusing it", path);
    return path;
  }
  // Never through a link: the folder is shared with the step runner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail(Errorf("failed to create checksum file: %w", base::SysError("open", path, errno)));
  }
  const bool debug = log::Level() <= log::kLevelDebug;
  std::string content;
  content.reserve(checksums.size() * 48);
  for (const auto& [file, sum] : checksums) {
    if (debug) log::Debugf("Writing checksum for file: %s, hash: %d", file, sum);
    content += file;
    content += ',';
    content += std::to_string(sum);
    content += '\n';
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int e = errno;
      ::close(fd);
      return Fail(Errorf("failed to write to checksum file: %w", base::SysError("write", path, e)));
    }
    done += static_cast<size_t>(w);
  }
  log::Debugf("Created checksum file at: %s with %d entries", path, checksums.size());
  ::close(fd);
  return path;
}

}  // namespace zorv::agents
