#include "pkg/agents/checksums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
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

// Without include patterns, a path is non-code when its base name is one of these names or
// ends with one of these extensions, or is "requirements-*.txt": the default globs
// "**/BUILD" ... "**/*.conf" checked directly, without a glob match per pattern and path.
constexpr std::string_view kNonCodeNames[] = {
    "BUILD",           "BUILD.bazel",       "Cargo.lock",        "Cargo.toml",
    "Gemfile",         "Gemfile.lock",      "MODULE.bazel",      "WORKSPACE",
    "WORKSPACE.bazel", "build.gradle",      "build.gradle.kts",  "go.mod",
    "go.sum",          "gradle.properties", "package-lock.json", "package.json",
    "pnpm-lock.yaml",  "poetry.lock",       "pom.xml",           "pyproject.toml",
    "pytest.ini",      "requirements.txt",  "settings.gradle",   "settings.gradle.kts",
    "testng.xml",      "tox.ini",           "yarn.lock"};
constexpr std::string_view kNonCodeExtensions[] = {".bzl",  ".properties", ".yaml", ".yml",
                                                   ".toml", ".ini",        ".conf"};

// The path's last extension (from its last "." on), or "" when its name has none.
std::string_view LastExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = path.substr(dot);
  return ext.find('/') == std::string_view::npos ? ext : std::string_view();
}

bool IsDefaultNonCode(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto n : kNonCodeNames) {
    if (name == n) return true;
  }
  const std::string_view ext = LastExtension(name);
  for (auto e : kNonCodeExtensions) {
    if (ext == e) return true;
  }
  constexpr std::string_view kReqPrefix = "requirements-", kReqSuffix = ".txt";
  return name.size() >= kReqPrefix.size() + kReqSuffix.size() && name.starts_with(kReqPrefix) &&
         name.ends_with(kReqSuffix);
}

// Code files end with one of these extensions, with ".d.ts" among ".ts", or with
// ".qvdconfig.yaml". A path can end with such a suffix only when its own last extension is the
// suffix's last one, so that is all that is compared.
constexpr std::string_view kCodeExtensions[] = {
    ".java", ".class", ".jar", ".py", ".pyx", ".pyi", ".pyc", ".kt",  ".kts", ".scala",
    ".sc",   ".cs",    ".csx", ".rb", ".rbw", ".js",  ".mjs", ".jsx", ".ts",  ".tsx"};

bool IsCode(std::string_view path) {
  const std::string_view ext = LastExtension(path);
  if (ext.empty()) return false;
  if (ext == ".yaml") return path.ends_with(".qvdconfig.yaml");
  for (auto e : kCodeExtensions) {
    if (ext == e) return true;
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

// The length of the longest prefix of `s`, in whole words of 8 bytes, of printable ASCII
// without spaces (0x21 to 0x7e): what is left is for a byte-wise look.
size_t GraphicPrefix(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    // Top bits where a byte is below 0x21 or above 0x7e (a borrow or carry only ever marks
    // bytes above one that is marked already).
    if ((((w - kOnes * 0x21) | (w + kOnes) | w) & kHigh) != 0) break;
  }
  return i;
}

// Every byte printable ASCII, none a space.
bool AllGraphic(std::string_view s) {
  for (size_t i = GraphicPrefix(s); i < s.size(); ++i) {
    if (s[i] <= ' ' || static_cast<unsigned char>(s[i]) >= 0x7f) return false;
  }
  return true;
}

// The common line "<mode> <type> <object>\t<path>" with a path of printable ASCII and single
// spaces, split without allocating: for such a line this is what splitting it into fields and
// joining the fourth on with spaces gives. False for any other line, which takes that way.
bool SplitListingLine(std::string_view line, std::string_view& id, std::string& path) {
  const size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  const size_t tab = line.find('\t', sp2 + 1);
  if (tab == std::string_view::npos || tab == sp2 + 1) return false;
  const std::string_view rest = line.substr(tab + 1);
  if (rest.empty() || rest.front() == ' ' || rest.back() == ' ') return false;
  if (!AllGraphic(line.substr(0, sp1)) || !AllGraphic(line.substr(sp1 + 1, sp2 - sp1 - 1)) ||
      !AllGraphic(line.substr(sp2 + 1, tab - sp2 - 1))) {
    return false;
  }
  size_t i = GraphicPrefix(rest);
  char prev = i > 0 ? rest[i - 1] : 0;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    const auto u = static_cast<unsigned char>(c);
    if (u < ' ' || u >= 0x7f || (c == ' ' && prev == ' ')) return false;
    prev = c;
  }
  id = line.substr(sp2 + 1, tab - sp2 - 1);
  path.assign(rest);
  return true;
}

// The value of 16 hex digits (either case), as ParseUint reads them; false when any other byte
// is among them, which leaves the text to ParseUint and its error.
bool Hex16(const char* p, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 16; ++i) {
    const unsigned c = static_cast<unsigned char>(p[i]);
    unsigned d;
    if (c - '0' < 10u) {
      d = c - '0';
    } else if ((c | 0x20) - 'a' < 6u) {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    v = v << 4 | d;
  }
  out = v;
  return true;
}

// Adds or replaces a path. git lists paths in sorted order, so each one normally belongs at the
// end and goes in without a search.
void Put(ChecksumMap& map, std::string&& path, uint64_t sum) {
  if (map.empty() || map.rbegin()->first < path) {
    map.emplace_hint(map.end(), std::move(path), sum);
  } else {
    map[std::move(path)] = sum;
  }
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

namespace {

// The non-code paths of the map, in its order, as views of its keys.
std::vector<std::string_view> NonCodePaths(const ChecksumMap& checksums,
                                           const std::vector<std::string>& include,
                                           const std::vector<std::string>& exclude) {
  std::vector<std::string_view> out;
  if (checksums.empty()) return out;
  std::vector<PathPattern> inc, exc;
  for (const auto& p : include) inc.emplace_back(p);
  for (const auto& p : exclude) exc.emplace_back(p);
  for (const auto& [path, sum] : checksums) {
    if (path == KORVANE_QVD_NON_CODE_CHAIN_PATH || IsCode(path)) continue;
    bool non_code = include.empty() && IsDefaultNonCode(path);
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
  // The map is ordered by key bytes already, so this only checks that promise.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::vector<std::string> GetNonCodeSentinelPaths(const ChecksumMap& checksums,
                                                 const std::vector<std::string>& /*ignore*/,
                                                 bool /*bazel_optimization*/,
                                                 int64_t /*bazel_file_count_threshold*/,
                                                 const std::vector<std::string>& include,
                                                 const std::vector<std::string>& exclude) {
  const std::vector<std::string_view> paths = NonCodePaths(checksums, include, exclude);
  return std::vector<std::string>(paths.begin(), paths.end());
}

std::string FindNonCodeFiles(const ChecksumMap& checksums, const std::vector<std::string>& ignore,
                             bool bazel_optimization, int64_t bazel_file_count_threshold,
                             const std::vector<std::string>& include,
                             const std::vector<std::string>& exclude) {
  if (log::Level() <= log::kLevelDebug) {
    const auto paths = GetNonCodeSentinelPaths(checksums, ignore, bazel_optimization,
                                               bazel_file_count_threshold, include, exclude);
    log::Debugf("QVD non-code sentinel: file_count=%d paths=%v", paths.size(), paths);
    return base::JoinStrings(paths, "#");
  }
  // Joined straight from the map's keys: copying each path first would double the work.
  const std::vector<std::string_view> paths = NonCodePaths(checksums, include, exclude);
  size_t bytes = 0;
  for (std::string_view p : paths) bytes += p.size() + 1;
  std::string joined;
  joined.reserve(bytes);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) joined += '#';
    joined += paths[i];
  }
  return joined;
}

Result<std::pair<ChecksumMap, QvdConfig>> GetGitFileChecksums(const base::Context& ctx,
                                                              const std::string& workspace) {
  log::Debugf("Getting git file checksums from directory: %s", workspace);
  auto cfg = GetQvdConfig(workspace);
  if (!cfg) return Fail(Errorf("failed to get qvd config: %w", cfg.error()));
  std::vector<base::fs::StarPattern> ignore;
  for (const auto& p : cfg->Config.Ignore) {
    // A pattern the matcher rejects matches nothing.
    if (auto sp = base::fs::StarPattern::Compile(p)) ignore.push_back(std::move(*sp));
  }
  ChecksumMap map;
  auto add_line = [&](std::string_view line) {
    std::string_view id;
    std::string path;
    if (!SplitListingLine(line, id, path)) {
      if (base::TrimSpace(line).empty()) return;
      const auto fields = base::Fields(line);
      if (fields.size() < 4) {
        log::Warnf("Skipping malformed git ls-tree line: %s", line);
        return;
      }
      id = fields[2];
      path = fields[3];
      for (size_t i = 4; i < fields.size(); ++i) {
        path += ' ';
        path += fields[i];
      }
    }
    for (const auto& p : ignore) {
      if (p.Matches(path)) {
        Put(map, std::move(path), 1);
        return;
      }
    }
    if (id.size() < 16) {
      log::Warnf("Skipping file with short checksum: %s (checksum: %s)", path, id);
      return;
    }
    if (uint64_t fast = 0; Hex16(id.data(), fast)) {
      Put(map, std::move(path), fast);
      return;
    }
    auto sum = base::ParseUint(id.substr(0, 16), 16, 64);
    if (!sum) {
      log::Warnf("Failed to parse checksum for file %s: %v", path, sum.error());
      return;
    }
    Put(map, std::move(path), *sum);
  };
  // The listing is read line by line while git writes it.
  base::proc::Options opts;
  opts.argv = {"git", "ls-tree", "-r", "HEAD", "."};
  opts.dir = workspace;
  opts.out = base::proc::Stream::pipe;
  auto started = base::proc::Process::Start(opts);
  if (!started) {
    return Fail(Errorf("failed to execute git ls-tree command: %w", started.error()));
  }
  const int out = started->TakeOutPipe();
  // A larger pipe lets git write on while the listing is parsed, instead of waiting for each
  // 64 KiB to be read; where the system refuses, the default stays.
  (void)::fcntl(out, F_SETPIPE_SZ, 1 << 20);
  std::string partial;
  char buf[256 * 1024];
  for (;;) {
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      const size_t nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      if (partial.empty()) {
        add_line(chunk.substr(start, nl - start));
      } else {
        partial.append(chunk.substr(start, nl - start));
        add_line(partial);
        partial.clear();
      }
      start = nl + 1;
    }
    partial.append(chunk.substr(start));
  }
  ::close(out);
  const base::proc::Completed done = started->Wait(ctx);
  if (auto e = done.ExitError()) {
    return Fail(Errorf("failed to execute git ls-tree command: %w", *e));
  }
  if (!partial.empty()) add_line(partial);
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
  if (log::Level() <= log::kLevelDebug) {
    for (const auto& [file, sum] : checksums) {
      log::Debugf("Writing checksum for file: %s, hash: %d", file, sum);
    }
  }
  // Written a buffer at a time: the whole text of a large repository would be megabytes of
  // memory, each page of it a fault, for nothing.
  constexpr size_t kFlushAt = size_t{256} << 10;
  std::string content;
  content.reserve(kFlushAt + 4096);
  auto flush = [&]() -> Result<void> {
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        return Fail(
            Errorf("failed to write to checksum file: %w", base::SysError("write", path, errno)));
      }
      done += static_cast<size_t>(w);
    }
    content.clear();
    return {};
  };
  for (const auto& [file, sum] : checksums) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, sum).ptr;
    content += file;
    content += ',';
    content.append(digits, end);
    content += '\n';
    if (content.size() >= kFlushAt) {
      if (auto r = flush(); !r) {
        ::close(fd);
        return Fail(r.error());
      }
    }
  }
  if (auto r = flush(); !r) {
    ::close(fd);
    return Fail(r.error());
  }
  log::Debugf("Created checksum file at: %s with %d entries", path, checksums.size());
  ::close(fd);
  return path;
}

}  // namespace zorv::agents
