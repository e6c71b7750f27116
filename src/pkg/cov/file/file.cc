/*
 * Finds coverage report files and classifies them, by file-name suffix, into a language and report
 * format. Lookup either checks the paths a caller gives or searches: first the entries of a fixed
 * list of common directories, then those directories under each non-hidden top-level subdirectory,
 * and last a recursive walk that prunes hidden and listed tool directories. FindModuleRootDir
 * climbs to the nearest directory holding a project marker file, and SubDirPrefix expresses that
 * directory relative to a top-level directory as a prefix ending in "/".
 */
#include "pkg/cov/file/file.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/glob.h"
#include "pkg/log/log.h"

namespace zorv::cov::file {
namespace {

struct ReportName {
  std::string_view suffix, language, format;
};

// Order does not matter: Classify takes the longest matching suffix, so "x/cover.out" matches
// "cover.out" (9 characters) rather than ".out" (4).
constexpr std::array<ReportName, 13> kReportNames = {{
    {"coverage.out", "Golang", "go"},
    {"cover.out", "Golang", "go"},
    {".cov", "Golang", "go"},
    {".out", "Golang", "go"},
    {"lcov.info", "JavaScript/TypeScript", "lcov"},
    {"coverage.info", "C/C++", "lcov"},
    {"jacoco.xml", "Java/Kotlin", "jacoco"},
    {"jacocoTestReport.xml", "Java/Kotlin", "jacoco"},
    {"clover.xml", "PHP/Java/JavaScript", "clover"},
    {"coverage.xml", "Python/C#/C++/JavaScript", "cobertura"},
    {"cobertura.xml", "Java/Python/C++", "cobertura"},
    {"scoverage.xml", "Scala", "cobertura"},
    {"coveralls.json", "JavaScript/TypeScript/Ruby/Python", "coveralls"},
}};

// Used by both search passes; the per-subdirectory pass skips ".".
const std::vector<std::string> kCommonDirs = {
    ".", "coverage", "test", "tests", "jacoco", "build/reports/jacoco/test", "target/site/jacoco",
};

// Consulted only by the recursive walk, to prune whole subtrees.
constexpr std::array<std::string_view, 24> kSkippedDirs = {
    ".git",    ".svn",    ".hg",  ".idea", ".vscode",     "node_modules",  "vendor", "target",
    "build",   ".gradle", "venv", ".venv", "__pycache__", ".pytest_cache", ".tox",   ".mypy_cache",
    ".bundle", "bin",     "obj",  "dist",  "out",         ".cache",        ".next",  ".nuxt",
};

// In each directory, any one of these existing ends the climb.
constexpr std::array<std::string_view, 9> kModuleMarkers = {
    "go.mod",         "package.json", "pom.xml",    "build.gradle",  "build.gradle.kts",
    "pyproject.toml", "setup.py",     "Cargo.toml", "composer.json",
};

// Appends the record for `path` when it has a report name.
void Take(std::string path, std::vector<CoverageFile>& found) {
  // Names with no known suffix are dropped without a log line.
  if (auto f = Classify(path)) {
    log::Debugf("Matched %s pattern: %s", f->Language, f->Path);
    found.push_back(std::move(*f));
  }
}

// The non-directory entries of `dir`, classified under `dir`. Listing errors are returned.
base::Result<void> TakeEntries(const std::string& dir, std::vector<CoverageFile>& found) {
  // A listing error, such as a missing directory, returns before anything is appended.
  auto entries = ZORV_TRY(base::fs::ReadDir(dir));
  for (const auto& e : entries) {
    if (e.type != base::fs::EntryType::dir) Take(base::fs::Join({dir, e.name}), found);
  }
  return {};
}

base::Result<std::vector<CoverageFile>> LookupExplicit(const std::vector<std::string>& paths) {
  std::vector<CoverageFile> found;
  std::vector<std::string> missing;
  for (const auto& path : paths) {
    struct stat st {};
    // Only ENOENT counts as missing; a stat failing for another reason, such as permissions, still
    // goes on to Take.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      missing.push_back(path);
      continue;
    }
    // Anything that is there is judged by its name alone, a directory too.
    Take(path, found);
  }
  // Lists every missing path at once, and takes precedence over the empty check.
  if (!missing.empty()) return base::Fail(base::Errorf("coverage files not found: %v", missing));
  // Every path exists, but none ends in a known report suffix.
  if (found.empty()) return base::Fail(base::Errorf("no valid coverage files found in: %v", paths));
  log::Infof("Found coverage files: %v", found);
  return found;
}

base::Result<std::vector<CoverageFile>> Search() {
  std::vector<CoverageFile> found;
  log::Infof("Searching coverage files in common directories: %v", kCommonDirs);
  for (const auto& dir : kCommonDirs) {
    // Files found in earlier directories stay in `found`, but any other listing error ends the
    // whole search.
    if (auto ok = TakeEntries(dir, found); !ok) {
      if (ok.error().err_no() == ENOENT) continue;  // a plain file in the way is an error
      return base::Fail(base::Errorf("reading dir %s: %w", dir, ok.error()));
    }
  }

  // Runs only when the first pass found nothing; listing errors here are ignored.
  if (found.empty()) {
    log::Infof("Scanning top-level subdirectories for multi-module coverage reports");
    if (auto top = base::fs::ReadDir(".")) {
      for (const auto& e : *top) {
        if (e.type != base::fs::EntryType::dir || e.name.starts_with('.')) continue;
        for (const auto& dir : kCommonDirs) {
          // Only the listed report directories inside a subdirectory are read, not the
          // subdirectory's own files.
          if (dir == ".") continue;
          (void)TakeEntries(base::fs::Join({e.name, dir}), found);
        }
      }
    }
  }
  if (!found.empty()) {
    log::Infof("Found %d coverage file(s) in common directories", found.size());
    return found;
  }

  log::Warnf(
      "No files found in common directories, performing recursive search (this may take a while "
      "on large codebases)");
  std::optional<base::Error> failed;
  auto walked = base::fs::Walk(
      ".",
      [&](const base::fs::WalkEntry& e) {
        // Depth 0 is the root ".", which must be entered.
        if (e.depth == 0) return base::fs::WalkAction::next;
        if (e.type == base::fs::EntryType::dir) {
          // A leading dot or a listed name prunes the whole subtree.
          const bool skipped =
              e.name.starts_with('.') ||
              std::find(kSkippedDirs.begin(), kSkippedDirs.end(), e.name) != kSkippedDirs.end();
          return skipped ? base::fs::WalkAction::skip_dir : base::fs::WalkAction::next;
        }
        std::string_view rel = e.path;
        // Paths are stored relative, for example "./pkg/coverage.out" becomes "pkg/coverage.out".
        if (rel.starts_with("./")) rel.remove_prefix(2);
        Take(std::string(rel), found);
        return base::fs::WalkAction::next;
      },
      [&](const std::string&, const base::Error& err) {
        // The first per-entry error is kept and stops the walk.
        failed = err;
        return base::fs::WalkAction::stop;
      });
  if (!walked) failed = walked.error();
  // Any error fails the search, even if files were already found.
  if (failed) return base::Fail(base::Errorf("walking directory tree: %w", *failed));
  if (found.empty()) return base::Fail("no coverage files found");
  return found;
}

}  // namespace

std::string CoverageFile::String() const {
  return "{" + Path + " " + Language + " " + Format + "}";
}

std::optional<CoverageFile> Classify(std::string_view path) {
  const ReportName* best = nullptr;
  for (const auto& name : kReportNames) {
    // Distinct suffixes of equal length cannot both match, so the longest is unique.
    if (path.ends_with(name.suffix) && (!best || name.suffix.size() > best->suffix.size())) {
      best = &name;
    }
  }
  if (!best) return std::nullopt;
  return CoverageFile{std::string(path), std::string(best->language), std::string(best->format)};
}

base::Result<std::vector<CoverageFile>> Lookup(const std::vector<std::string>& explicit_paths) {
  log::Debugf("Looking up coverage files (explicit: %v)", explicit_paths);
  // When explicit paths are given, no search runs, even if they yield nothing.
  auto found = explicit_paths.empty() ? Search() : LookupExplicit(explicit_paths);
  log::Debugf("Finished looking up coverage files");
  return found;
}

// Returns the first directory, from `start` upward, holding any marker. For start "/a/b/c" with
// go.mod only in "/a", it returns "/a"; it returns "" once Dir stops changing the path.
std::string FindModuleRootDir(std::string_view start) {
  std::string dir(start);
  while (true) {
    for (std::string_view marker : kModuleMarkers) {
      if (base::fs::Exists(base::fs::Join({dir, marker}))) return dir;
    }
    std::string parent = base::fs::Dir(dir);
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

std::string SubDirPrefix(std::string_view top_level, const std::vector<std::string>& hint_dirs) {
  auto wd = base::fs::Getwd();
  if (!wd) return "";
  std::string root;
  for (const auto& hint : hint_dirs) {
    // Relative hints are resolved against the working directory; the first hint that leads to a
    // module root wins.
    const std::string abs = hint.starts_with('/') ? hint : base::fs::Join({*wd, hint});
    root = FindModuleRootDir(abs);
    if (!root.empty()) break;
  }
  if (root.empty()) root = FindModuleRootDir(*wd);
  if (root.empty()) return "";

  std::string top(top_level);
  // Symlinks are resolved on both sides so Rel compares real paths; a RealPath failure keeps the
  // path as given.
  if (auto real = base::fs::RealPath(top)) top = std::move(*real);
  if (auto real = base::fs::RealPath(root)) root = std::move(*real);
  auto rel = base::fs::Rel(top, root);
  // With top "/repo" and root "/repo/svc/api", the prefix is "svc/api/"; a root equal to top, or a
  // failed Rel, gives "".
  if (!rel || rel->empty() || *rel == ".") return "";
  return *rel + "/";
}

}  // namespace zorv::cov::file
