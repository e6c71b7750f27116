/*
 * Turns a Go cover profile into per-line records. ReadProfiles parses every block line up front
 * into a name-ordered map of files, sorting each file's blocks by start and merging blocks with
 * the same range. Parse then picks a prefix to strip from file names: the module name from the
 * nearest go.mod found from the hint directories or the working directory, or else the files'
 * common directory. The returned sequence shares the parsed map and walks it file by file, and
 * YieldFile sweeps each file's blocks into hit, miss or partial lines.
 */
#include "pkg/cov/format/gotxt/gotxt.h"

#include <algorithm>
#include <map>
#include <memory>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/infile.h"
#include "base/parse.h"
#include "base/scan.h"
#include "base/strings.h"
#include "pkg/log/log.h"

namespace zorv::cov::format::gotxt {
namespace {

struct Block {
  int64_t StartLine, StartCol, EndLine, EndCol, NumStmt, Count;
};

constexpr int64_t kMaxBlockLines = 10'000'000;

// Reads one field from the end of `line`: the number after the last `sep` before `end`.
base::Result<int64_t> SeekBack(std::string_view line, char sep, size_t& end,
                               std::string_view what) {
  for (size_t start = end; start-- > 0;) {
    if (line[start] != sep) continue;
    auto v = base::Atoi(line.substr(start + 1, end - start - 1));
    if (!v) return base::Fail(base::Errorf("couldn't parse %q: %v", what, v.error()));
    if (*v < 0) {
      return base::Fail(base::Errorf("negative values are not allowed for %s, found %d", what, *v));
    }
    // Moves `end` onto the separator, so the next call reads the field just before it.
    end = start;
    return *v;
  }
  return base::Fail(base::Errorf("couldn't find a %s before %s", std::string(1, sep), what));
}

base::Result<Block> ParseBlock(std::string_view line, std::string& file) {
  size_t end = line.size();
  Block b{};
  // Fields are taken from the right in this order, so a file name holding ':' or '.' keeps them:
  // for "a.go:3.4,5.6 2 1" this gives Count 1, NumStmt 2, EndCol 6, EndLine 5, StartCol 4,
  // StartLine 3 and the name "a.go".
  b.Count = ZORV_TRY(SeekBack(line, ' ', end, "Count"));
  b.NumStmt = ZORV_TRY(SeekBack(line, ' ', end, "NumStmt"));
  b.EndCol = ZORV_TRY(SeekBack(line, '.', end, "EndCol"));
  b.EndLine = ZORV_TRY(SeekBack(line, ',', end, "EndLine"));
  b.StartCol = ZORV_TRY(SeekBack(line, '.', end, "StartCol"));
  b.StartLine = ZORV_TRY(SeekBack(line, ':', end, "StartLine"));
  if (end == 0) return base::Fail("a FileName cannot be blank");
  // Every line of a block becomes a record, so a block's reach is bounded: no source file has
  // this many lines, and a profile that claims it would otherwise make work without end.
  if (b.EndLine - b.StartLine >= kMaxBlockLines) {
    return base::Fail(base::Errorf("a block cannot span more than %d lines, found %d to %d",
                                   kMaxBlockLines, b.StartLine, b.EndLine));
  }
  file.assign(line.substr(0, end));
  return b;
}

using Profiles = std::map<std::string, std::vector<Block>>;

// The profile as the Go tools read it: blocks sorted by start, identical blocks merged, files in
// name order.
base::Result<Profiles> ReadProfiles(std::istream& in) {
  base::LineScanner lines(in);
  Profiles files;
  std::string mode;
  std::string file;
  while (auto line = lines.Next()) {
    // The first line must be the mode, and any mode other than "set" has its counts summed below.
    // Because "mode: " alone fails, mode is never empty after this check, so the check runs only
    // once. An empty stream yields no files and no error.
    if (mode.empty()) {
      constexpr std::string_view kPrefix = "mode: ";
      if (!line->starts_with(kPrefix) || *line == kPrefix) {
        return base::Fail(base::Errorf("bad mode line: %v", *line));
      }
      mode = line->substr(kPrefix.size());
      continue;
    }
    auto b = ParseBlock(*line, file);
    if (!b) {
      return base::Fail(
          base::Errorf("line %q doesn't match expected format: %v", *line, b.error()));
    }
    files[file].push_back(*b);
  }
  if (lines.err()) return base::Fail(*lines.err());
  for (auto& [_, blocks] : files) {
    // Blocks are ordered by start only, and the merge below compares each block with the last kept
    // one, so only neighbours are merged.
    std::stable_sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
      return a.StartLine < b.StartLine || (a.StartLine == b.StartLine && a.StartCol < b.StartCol);
    });
    // Compacts in place: j counts the kept blocks, and blocks[j - 1] is the last one kept.
    size_t j = 1;
    for (size_t i = 1; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      Block& last = blocks[j - 1];
      if (b.StartLine == last.StartLine && b.StartCol == last.StartCol &&
          b.EndLine == last.EndLine && b.EndCol == last.EndCol) {
        if (b.NumStmt != last.NumStmt) {
          return base::Fail(
              base::Errorf("inconsistent NumStmt: changed from %d to %d", last.NumStmt, b.NumStmt));
        }
        // Counts 1 and 1 give 1 in set mode but 2 in count or atomic mode.
        last.Count = mode == "set" ? (last.Count | b.Count) : last.Count + b.Count;
        continue;
      }
      blocks[j++] = b;
    }
    // The guard is needed because j starts at 1, so resizing an empty list would add a block.
    if (!blocks.empty()) blocks.resize(j);
  }
  return files;
}

// Yields the file's covered lines in ascending order by sweeping over block starts and ends, so
// a block that claims a huge range costs nothing beyond the lines it yields.
bool YieldFile(const std::string& path, const std::vector<Block>& blocks, const Yield& yield) {
  struct Event {
    int64_t line;
    int hit;   // +1/-1 for a block with a count above 0
    int miss;  // +1/-1 for a block with a count of 0
  };
  std::vector<Event> events;
  events.reserve(blocks.size() * 2);
  for (const Block& b : blocks) {
    if (b.EndLine < b.StartLine) continue;
    const int hit = b.Count > 0 ? 1 : 0;
    events.push_back({b.StartLine, hit, 1 - hit});
    // The block's count drops on the line after its end; the INT64_MAX check keeps EndLine + 1
    // from overflowing.
    const int64_t after = b.EndLine == INT64_MAX ? b.EndLine : b.EndLine + 1;
    events.push_back({after, -hit, hit - 1});
  }
  // Order within one line does not matter, because all events at a line are summed before the line
  // is classified.
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.line < b.line; });
  LineRecord rec;
  rec.FilePath = path;
  int hits = 0, misses = 0;
  for (size_t i = 0; i < events.size();) {
    const int64_t at = events[i].line;
    for (; i < events.size() && events[i].line == at; ++i) {
      hits += events[i].hit;
      misses += events[i].miss;
    }
    // Lines with no open block are skipped, and the last event only closes blocks, so no line
    // follows it.
    if (hits + misses == 0 || i == events.size()) continue;
    const LineType type = hits > 0 && misses > 0 ? LineTypePartial
                          : hits > 0             ? LineTypeHit
                                                 : LineTypeMiss;
    for (int64_t line = at; line < events[i].line; ++line) {
      rec.LineNumber = static_cast<uint32_t>(line);
      rec.LineType = type;
      // A false from yield stops this file, and Parse's loop then returns as well.
      if (!yield(rec)) return false;
    }
  }
  return true;
}

}  // namespace

namespace internal {

// Climbs one directory at a time until Dir gives back the same path.
base::Result<std::string> findGoMod(const std::string& dir) {
  std::string d = dir;
  for (;;) {
    const std::string candidate = base::fs::Join({d, "go.mod"});
    if (base::fs::Exists(candidate)) return candidate;
    const std::string parent = base::fs::Dir(d);
    if (parent == d) break;
    d = parent;
  }
  return base::Fail(base::Errorf("go.mod not found from %s upward", dir));
}

base::Result<std::string> readModuleName(const std::string& path) {
  base::InFile f(path);
  if (!f.is_open()) return base::Fail(*f.open_error());
  base::LineScanner lines(f);
  while (auto line = lines.Next()) {
    const std::string_view t = base::TrimSpace(*line);
    // 7 is the length of "module ", so only the trimmed name after it remains.
    if (t.starts_with("module ")) return std::string(base::TrimSpace(t.substr(7)));
  }
  if (lines.err()) return base::Fail(*lines.err());
  return base::Fail(base::Errorf("module name not found in %s", path));
}

// Starts from the first non-empty name's directory and shrinks it to what each later name shares,
// cut back to a '/'. For example, "a/b/c.go" and then "a/bx/d.go" share "a/b", which gives "a/".
std::string longestCommonPrefix(const std::vector<std::string>& names) {
  auto dir_part = [](std::string_view s) {
    const size_t slash = s.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(s.substr(0, slash + 1));
  };
  std::string prefix;
  bool started = false;
  for (const auto& name : names) {
    if (name.empty()) continue;
    if (!started) {
      prefix = dir_part(name);
      started = true;
      continue;
    }
    size_t n = 0;
    while (n < prefix.size() && n < name.size() && prefix[n] == name[n]) ++n;
    prefix = dir_part(std::string_view(prefix).substr(0, n));
    if (prefix.empty()) break;
  }
  return prefix;
}

}  // namespace internal

// The profile is read in full here, so a malformed profile fails Parse itself, and the shared
// pointer lets every copy of the sequence reuse the map.
base::Result<Seq> TextFormat::Parse(std::istream& in) {
  auto read = ReadProfiles(in);
  if (!read) return base::Fail(base::Errorf("failed to parse go coverage file: %w", read.error()));
  auto profiles = std::make_shared<Profiles>(std::move(*read));

  auto cwd = base::fs::Getwd();
  if (!cwd) {
    return base::Fail(base::Errorf("failed to get current working directory: %w", cwd.error()));
  }
  std::string go_mod;
  for (const auto& hint : hintDirs) {
    // Relative hints are resolved from the working directory. The first hint with a go.mod wins,
    // and the working directory is tried only after every hint.
    const std::string dir = hint.starts_with('/') ? hint : base::fs::Join({*cwd, hint});
    if (auto found = internal::findGoMod(dir)) {
      go_mod = *found;
      break;
    }
  }
  if (go_mod.empty()) {
    auto found = internal::findGoMod(*cwd);
    if (found) {
      go_mod = *found;
    } else {
      log::Debugf("go.mod not found from %s upward, falling back to common prefix: %s", *cwd,
                  found.error().message());
    }
  }
  std::string prefix;
  if (auto module = internal::readModuleName(go_mod)) {
    prefix = *module;
  } else {
    log::Debugf("failed to read module name: %s", module.error().message());
    log::Debugf("Attempting to find common prefix for all files");
    std::vector<std::string> names;
    names.reserve(profiles->size());
    for (const auto& [name, _] : *profiles) names.push_back(name);
    prefix = internal::longestCommonPrefix(names);
  }
  // Stripping happens only at a '/': module "example.com/m" strips "example.com/m/" from
  // "example.com/m/pkg/a.go", leaving "pkg/a.go". An empty prefix becomes "/".
  if (prefix.empty() || !prefix.ends_with('/')) prefix += '/';

  return Seq([profiles, prefix](const Yield& yield) {
    for (const auto& [name, blocks] : *profiles) {
      const std::string path = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
      if (!YieldFile(path, blocks, yield)) return;
    }
  });
}

}  // namespace zorv::cov::format::gotxt
