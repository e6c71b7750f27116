/*
 * Implements the "analyze" command, which reads coverage reports, counts hit, partial and missed
 * lines for each source file, and prints a summary table. RunCommand finds the reports and, when a
 * base revision is set or detected, loads the changed lines of the diff and the tracked file tree.
 * It parses each report through ParseCoverageFile into a FileMap, drops excluded paths, and merges
 * files met in several reports. DisplayStats then formats the totals and per-file rows. The diff
 * context holds pointers to RunCommand's locals, so it is only valid while RunCommand runs.
 */
#include "pkg/cov/cmd/analyze/analyze.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>

#include "base/ctx.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/infile.h"
#include "base/out.h"
#include "base/parse.h"
#include "pkg/cov/cmd/analyze/analyze_internal.h"
#include "pkg/cov/env/env.h"
#include "pkg/cov/format/format.h"
#include "pkg/log/log.h"

namespace zorv::cov::cmd::analyze {
namespace internal {

namespace {

// Returns `part` as a share of a + b + c, scaled to 100; e.g. Percent(3, 3, 1, 0) gives 75. A zero
// total gives 0 rather than dividing by zero.
double Percent(int64_t part, int64_t a, int64_t b, int64_t c) {
  const int64_t total = a + b + c;
  if (total == 0) return 0;
  return static_cast<double>(part) / static_cast<double>(total) * 100;
}

// Sums only the six counters; the percentages and path of `into` are left alone, so callers call
// Recompute afterwards.
void Add(FileStats& into, const FileStats& from) {
  into.Hits += from.Hits;
  into.Partials += from.Partials;
  into.Misses += from.Misses;
  into.PatchHits += from.PatchHits;
  into.PatchPartials += from.PatchPartials;
  into.PatchMisses += from.PatchMisses;
}

}  // namespace

// Derives both percentages from the counters. It must be rerun after any counter changes, because
// the percentages are stored rather than computed on read.
void FileStats::Recompute() {
  Percentage = Percent(Hits, Hits, Partials, Misses);
  PatchPercentage = Percent(PatchHits, PatchHits, PatchPartials, PatchMisses);
}

namespace {

// Counts the records that `parse_runs` hands out of the parser it is given.
template <class ParseRuns>
base::Result<FileMap> Count(std::string_view format, const std::vector<std::string>& hint_dirs,
                            const DiffContext& diff, ParseRuns&& parse_runs) {
  // Fails early if no parser exists for `format`, before any input is read.
  auto parser = ZORV_TRY(format::NewParser(format, hint_dirs));

  FileMap files;
  // Records come a run of one path at a time, so the file and its changed lines are looked up
  // once per run, and the run's records are counted in a loop of their own.
  FileStats* current = nullptr;
  // Stays null while the current file has no entry in the diff, so the patch counters are skipped
  // for it.
  const env::LineSet* changed = nullptr;
  ZORV_CHECK(parse_runs(*parser, [&](std::string_view path, std::span<const uint32_t> lines,
                                     std::span<const uint8_t> types) {
    // `current` survives across callback calls. A new run of the same path reuses it, so later
    // inserts into `files` must not move existing entries.
    if (!current || path != current->FilePath) {
      auto it = files.find(path);
      if (it == files.end()) {
        it = files.emplace(std::string(path), FileStats{}).first;
        it->second.FilePath = path;
      }
      current = &it->second;
      // Cleared on every file switch, so a file without diff lines never inherits the previous
      // file's changed lines.
      changed = nullptr;
      if (diff.lines) {
        auto d = diff.lines->find(path);
        // When the report's path is not in the diff as written, the tracked tree may map it to a
        // repository path; an empty result means no match.
        if (d == diff.lines->end() && diff.tree) {
          const std::string tracked = diff.tree->Resolve(path);
          if (!tracked.empty()) d = diff.lines->find(tracked);
        }
        if (d != diff.lines->end()) changed = &d->second;
      }
    }
    // Line types are 0 (miss), 1 (partial) and 2 (hit): a table of counts indexed by type.
    int64_t counts[3] = {0, 0, 0};
    // Any type of 3 or more is counted as a miss, the same as the `default` branch of the patch
    // switch below.
    for (const uint8_t type : types) ++counts[type < 3 ? type : 0];
    current->Misses += counts[LineTypeMiss];
    current->Partials += counts[LineTypePartial];
    current->Hits += counts[LineTypeHit];
    if (changed) {
      // Here lines[i] and types[i] describe the same source line, so `types` must be at least as
      // long as `lines`.
      for (size_t i = 0; i < lines.size(); ++i) {
        if (!changed->Contains(lines[i])) continue;
        switch (types[i]) {
          case LineTypeHit:
            ++current->PatchHits;
            break;
          case LineTypePartial:
            ++current->PatchPartials;
            break;
          default:
            ++current->PatchMisses;
            break;
        }
      }
    }
    return true;
  }));
  // A parser error is checked only after the whole parse, and it discards everything counted so
  // far.
  if (auto err = parser->Err()) return base::Fail(*err);
  // Percentages are computed once per file here rather than after every run.
  for (auto& [_, f] : files) f.Recompute();
  return files;
}

}  // namespace

base::Result<FileMap> ParseCoverageFile(std::istream& in, std::string_view format,
                                        const std::vector<std::string>& hint_dirs,
                                        const DiffContext& diff) {
  // Reads the report from a stream; the parser gets the stream and the callback through Count.
  return Count(format, hint_dirs, diff, [&in](format::Parser& p, const format::RunYield& yield) {
    return p.ParseRuns(in, yield);
  });
}

base::Result<FileMap> ParseCoverageFile(std::string_view text, std::string_view format,
                                        const std::vector<std::string>& hint_dirs,
                                        const DiffContext& diff) {
  // Parses an in-memory text, such as a mapped file. Only the view is captured, so the bytes must
  // outlive the call.
  return Count(format, hint_dirs, diff, [text](format::Parser& p, const format::RunYield& yield) {
    return p.ParseRunsText(text, yield);
  });
}

namespace {

// The bytes of `cell` that a terminal shows: colour escapes ("\x1b[...m") not counted.
size_t VisibleWidth(std::string_view cell) {
  // Counts bytes, not characters, so a multi-byte UTF-8 character adds more than one. For example,
  // "\x1b[1;36mAB\x1b[0m" gives 2.
  size_t visible = 0;
  for (size_t i = 0; i < cell.size();) {
    if (cell[i] == '\x1b' && i + 1 < cell.size() && cell[i + 1] == '[') {
      size_t j = i + 2;
      while (j < cell.size() && ((cell[j] >= '0' && cell[j] <= '9') || cell[j] == ';')) ++j;
      // An escape with no letter after its digits is not skipped; its bytes count as visible.
      if (j < cell.size() &&
          ((cell[j] >= 'a' && cell[j] <= 'z') || (cell[j] >= 'A' && cell[j] <= 'Z'))) {
        i = j + 1;
        continue;
      }
    }
    ++visible;
    ++i;
  }
  return visible;
}

}  // namespace

// Never truncates. For example, "ab" padded to 5 becomes "ab   ", and a cell already 5 or more
// visible bytes wide is returned unchanged.
std::string PadRight(std::string_view cell, size_t width) {
  const size_t visible = VisibleWidth(cell);
  std::string out(cell);
  if (visible < width) out.append(width - visible, ' ');
  return out;
}

namespace {

constexpr std::string_view kBold = "1";
constexpr std::string_view kBoldCyan = "1;36";
constexpr std::string_view kCyan = "36";
constexpr std::string_view kGreen = "32";
constexpr std::string_view kYellow = "33";
constexpr std::string_view kRed = "31";

// Chooses the colour by band. For example, 80 is green, 79.99 is yellow, and 49.9 is red.
std::string_view Threshold(double percentage) {
  if (percentage >= 80) return kGreen;
  if (percentage >= 50) return kYellow;
  return kRed;
}

// The cells of the per-file tables, appended in place: a report lists thousands of files, and
// each cell made as a string of its own costs more than all the counting.
class Row {
 public:
  Row(std::string& out, bool colors) : out_(out), colors_(colors) {}

  // The path, shortened to "..." and its last `keep` bytes when longer than `keep` + 3 bytes,
  // padded as PadRight does to `width`, and a blank.
  Row& Path(std::string_view path, size_t keep, size_t width) {
    // With keep 30, a 40-byte path becomes "..." plus its last 30 bytes, which is 33 visible
    // bytes, padded to 35 and followed by a blank. A path of 33 bytes or fewer is shown whole.
    if (path.size() > keep + 3) {
      path.remove_prefix(path.size() - keep);
      out_.append("...");
      Pad(3 + VisibleWidth(path), width, path);
    } else {
      Pad(VisibleWidth(path), width, path);
    }
    return *this;
  }
  // PadRight(paint(sgr, n), width) and a blank.
  Row& Count(std::string_view sgr, int64_t n, size_t width) {
    // An int64 needs at most 20 characters including the sign, so 24 bytes always hold the digits.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return Painted(sgr, std::string_view(digits, static_cast<size_t>(end - digits)), width);
  }
  // PadRight(paint(Threshold(p), <p with `decimals` places>%), width) and a blank.
  Row& Percent(double p, int decimals, size_t width) {
    std::string text = base::FormatFloat(p, 'f', decimals);
    text.push_back('%');
    return Painted(Threshold(p), text, width);
  }
  // Ends the row: its last blank becomes the line's end.
  void End() { out_.back() = '\n'; }

 private:
  Row& Painted(std::string_view sgr, std::string_view text, size_t width) {
    if (colors_) {
      out_.append("\x1b[").append(sgr).append("m").append(text).append("\x1b[0m");
    } else {
      out_.append(text);
    }
    // Pads by the length of the bare text, since the escapes wrapped around it take no screen
    // width. Digits and percentages are single-byte.
    Pad(text.size(), width, {});
    return *this;
  }
  // Appends `text`, then blanks from `visible` up to `width`, then the cells' separator.
  void Pad(size_t visible, size_t width, std::string_view text) {
    out_.append(text);
    if (visible < width) out_.append(width - visible, ' ');
    out_.push_back(' ');
  }

  // The row appends into a string it does not own, so a Row must not outlive that string. End
  // overwrites the last byte, so at least one cell must be added first.
  std::string& out_;
  const bool colors_;
};

}  // namespace

// Builds the whole report as one string. Per-file rows are printed in the order of `s.files`, and
// the patch sections appear only when a diff was loaded.
std::string DisplayStats(const Summary& s, bool colors) {
  auto paint = [colors](std::string_view sgr, std::string_view text) {
    return base::out::Color(sgr, text, colors);
  };
  auto count = [&](std::string_view sgr, int64_t n) { return paint(sgr, std::to_string(n)); };
  auto percent = [&](std::string_view format, double p) {
    return paint(Threshold(p), base::Sprintf(format, p));
  };
  const FileStats& t = s.totals;

  std::string out = "\n";
  out += paint(kBoldCyan, "Coverage Report Summary") + "\n";
  out += std::string(80, '=') + "\n";
  // Exactly one processed report gets the detailed header. Zero reports fall into the list form
  // and show "Processed Files: 0".
  if (s.processed.size() == 1) {
    const auto& f = s.processed.front();
    out += base::Sprintf("File:     %s\n", paint(kCyan, f.Path));
    out += base::Sprintf("Format:   %s\n", paint(kCyan, f.Format));
    out += base::Sprintf("Language: %s\n", paint(kCyan, f.Language));
  } else {
    out += base::Sprintf("Processed Files: %s\n", paint(kCyan, std::to_string(s.processed.size())));
    for (size_t i = 0; i < s.processed.size(); ++i) {
      const auto& f = s.processed[i];
      out += base::Sprintf("  %d. %s (%s - %s)\n", i + 1, paint(kCyan, f.Path),
                           paint(kCyan, f.Format), paint(kCyan, f.Language));
    }
  }

  out += "\n" + paint(kBold, "Overall Coverage:") + "\n";
  out += base::Sprintf("  Hits:      %s\n", count(kGreen, t.Hits));
  out += base::Sprintf("  Partials:  %s\n", count(kYellow, t.Partials));
  out += base::Sprintf("  Misses:    %s\n", count(kRed, t.Misses));
  out += base::Sprintf("  Coverage:  %s\n", percent("%.2f%%", t.Percentage));
  out += "\n";

  if (s.has_diff) {
    out += paint(kBold, "Patch Coverage:") + "\n";
    out += base::Sprintf("  Hits:      %s\n", count(kGreen, t.PatchHits));
    out += base::Sprintf("  Partials:  %s\n", count(kYellow, t.PatchPartials));
    out += base::Sprintf("  Misses:    %s\n", count(kRed, t.PatchMisses));
    // With no changed coverable lines, PatchPercentage would be 0, so "N/A" is shown instead of a
    // misleading 0%.
    const bool any = t.PatchHits + t.PatchPartials + t.PatchMisses > 0;
    out += base::Sprintf("  Coverage:  %s\n", any ? percent("%.2f%%", t.PatchPercentage)
                                                  : paint(kYellow, "N/A (no new lines in diff)"));
    out += "\n";
  }

  if (!s.files.empty() && s.has_diff) {
    out += paint(kBold, "Coverage by File (patch files only):") + "\n";
    std::vector<const FileStats*> rows;
    for (const auto& f : s.files) {
      // Only files with at least one changed coverable line get a row in the patch table.
      if (f.PatchHits + f.PatchPartials + f.PatchMisses > 0) rows.push_back(&f);
    }
    if (rows.empty()) {
      out += "  No changed files with coverable lines found in diff\n";
    } else {
      const std::string rule = std::string(110, '-') + "\n";
      out += rule;
      // Headers go through PadRight, which ignores escapes, so coloured and plain headers get the
      // same widths. These widths match the Row widths used below.
      out +=
          base::Sprintf("%s %s %s %s %s %s %s %s %s\n", PadRight(paint(kBold, "File"), 35),
                        PadRight(paint(kBold, "Hits"), 7), PadRight(paint(kBold, "Partials"), 10),
                        PadRight(paint(kBold, "Misses"), 8), PadRight(paint(kBold, "Cov%"), 8),
                        PadRight(paint(kBold, "PHits"), 7), PadRight(paint(kBold, "PPartials"), 11),
                        PadRight(paint(kBold, "PMisses"), 9), PadRight(paint(kBold, "PCov%"), 8));
      out += rule;
      for (const FileStats* f : rows) {
        // Percentages in this table use zero decimals to fit the narrower columns.
        Row(out, colors)
            .Path(f->FilePath, 30, 35)
            .Count(kGreen, f->Hits, 7)
            .Count(kYellow, f->Partials, 10)
            .Count(kRed, f->Misses, 8)
            .Percent(f->Percentage, 0, 8)
            .Count(kGreen, f->PatchHits, 7)
            .Count(kYellow, f->PatchPartials, 11)
            .Count(kRed, f->PatchMisses, 9)
            .Percent(f->PatchPercentage, 0, 8)
            .End();
      }
      out += rule;
    }
  } else if (!s.files.empty()) {
    out += paint(kBold, "Coverage by File:") + "\n";
    const std::string rule = std::string(90, '-') + "\n";
    out += rule;
    out +=
        base::Sprintf("%s %s %s %s %s\n", PadRight(paint(kBold, "File"), 45),
                      PadRight(paint(kBold, "Hits"), 8), PadRight(paint(kBold, "Partials"), 10),
                      PadRight(paint(kBold, "Misses"), 8), PadRight(paint(kBold, "Coverage"), 10));
    out += rule;
    // Reserves an estimated byte count per row, more when escapes are added, to limit reallocation
    // over thousands of rows.
    out.reserve(out.size() + s.files.size() * (colors ? 120 : 90));
    for (const auto& f : s.files) {
      Row(out, colors)
          .Path(f.FilePath, 40, 45)
          .Count(kGreen, f.Hits, 8)
          .Count(kYellow, f.Partials, 10)
          .Count(kRed, f.Misses, 8)
          .Percent(f.Percentage, 2, 10)
          .End();
    }
    out += rule;
  }
  out += "\n";
  return out;
}

}  // namespace internal

namespace {

using internal::FileMap;
using internal::FileStats;

// Filled in by the command-line flag bindings and read once by RunCommand.
struct Flags {
  std::vector<std::string> files;
  std::vector<std::string> excludes;
  bool patch = false;
  std::string base;
  std::string head;
};

// The base branch the CI system names, or its default branch; "" when there is neither.
std::string DetectBase() {
  // Prefers the base branch that the CI names. It falls back to the default branch, and returns ""
  // when detection fails or neither is set.
  auto vendor = env::Info();
  if (!vendor) {
    log::Debugf("No CI vendor detected: %v", vendor.error());
    return "";
  }
  const std::string base = vendor->Base().value_or("");
  if (base.empty()) {
    auto branch = vendor->DefaultBranch();
    if (branch && !branch->empty()) {
      log::Debugf("Using default branch as base: %s", *branch);
      return *branch;
    }
    return "";
  }
  log::Debugf("Auto-detected base branch from CI: %s", base);
  return base;
}

// Patterns are compiled first, so a bad --exclude fails before any file is read. Each report is
// then parsed, filtered and merged, and the summary is printed last.
base::Result<void> RunCommand(const Flags& flags) {
  log::Debugf("Running analyze command for files: %v", flags.files);
  const auto patterns = ZORV_TRY(format::CompileExcludePatterns(flags.excludes));

  std::string base_rev = flags.base;
  // Only --patch triggers detection. A --base given without --patch still turns on patch coverage
  // below.
  if (flags.patch && base_rev.empty()) base_rev = DetectBase();
  if (flags.patch && base_rev.empty()) {
    return base::Fail(
        "--patch requires --base to be specified (or auto-detected from CI environment)");
  }

  auto found = file::Lookup(flags.files);
  if (!found) return base::Fail(base::Errorf("failed to lookup coverage files: %w", found.error()));
  if (found->empty()) return base::Fail("no coverage files found");
  log::Infof("Found %d coverage file(s) to analyze", found->size());

  std::optional<env::DiffLines> diff;
  std::optional<env::Tree> tree;
  if (!base_rev.empty()) {
    // The reference name may change here, and the returned name is the one used for the diff.
    base_rev = env::EnsureRefFetched(base_rev);
    if (!flags.head.empty()) {
      log::Debugf("Getting diff lines using range: %s...%s", base_rev, flags.head);
    } else {
      log::Debugf("Getting diff lines for base revision: %s", base_rev);
    }
    std::vector<std::string> hint_dirs;
    // Every report's directory is passed as a hint so the diff can be located relative to the
    // reports.
    for (const auto& f : *found) hint_dirs.push_back(base::fs::Dir(f.Path));
    auto lines = env::GetDiffLines(base_rev, flags.head, hint_dirs);
    // A failed diff is not fatal: the report is still produced, only without patch sections.
    if (!lines) {
      log::Warnf("Failed to get diff lines, patch coverage will not be shown: %v", lines.error());
    } else {
      diff = std::move(*lines);
      log::Debugf("Found %d files with changes", diff->size());
      auto tracked = env::GetGitTree();
      if (!tracked) {
        log::Debugf("git ls-files failed, path trie disabled: %v", tracked.error());
      } else {
        tree.emplace(std::move(*tracked));
        log::Debugf("Built git file trie from %d tracked files", tree->size());
      }
    }
  }
  // Points into the two optionals above, so they must stay alive and unmoved while reports are
  // parsed.
  const internal::DiffContext context{diff ? &*diff : nullptr, tree ? &*tree : nullptr};

  internal::Summary summary;
  summary.has_diff = diff.has_value();
  FileMap merged;
  for (const auto& report : *found) {
    log::Debugf("Processing coverage file: %s (format: %s, language: %s)", report.Path,
                report.Format, report.Language);
    base::InFile in(report.Path);
    // A report that cannot be opened is skipped and left out of the processed list.
    if (!in.is_open()) {
      log::Warnf("Failed to open coverage file %s: %v", report.Path, *in.open_error());
      continue;
    }
    // A file that maps is read in place, without copying it block by block.
    const std::vector<std::string> hint_dirs = {base::fs::Dir(report.Path)};
    const std::optional<std::string_view> mapped = in.Map();
    // Both paths go through the same Count logic, so mapped and streamed input give the same
    // counts.
    auto files = mapped ? internal::ParseCoverageFile(*mapped, report.Format, hint_dirs, context)
                        : internal::ParseCoverageFile(in, report.Format, hint_dirs, context);
    // What was read of a report cut meanwhile is not the report: its read error stands.
    if (auto cut = in.MapError()) files = base::Fail(*cut);
    // Closed only after both parsing and the map check, since a mapped view reads the file's bytes
    // in place.
    in.close();
    // A report that fails to parse adds nothing and is not listed as processed, but the command
    // continues with the others.
    if (!files) {
      log::Warnf("Failed to parse coverage file %s: %v", report.Path, files.error());
      continue;
    }
    // A file met for the first time moves over whole, its path with it.
    for (auto next = files->begin(); next != files->end();) {
      // The iterator is advanced before extraction so it never refers to the removed node.
      // Excluded nodes are simply dropped when `node` goes out of scope.
      auto node = files->extract(next++);
      const std::string& path = node.key();
      if (format::MatchesAnyExcludePattern(path, patterns)) {
        log::Debugf("Excluding file from analysis: %s", path);
        continue;
      }
      // The exclude check runs after parsing, so excluded files still cost parse time but never
      // reach the merge.
      auto it = merged.find(path);
      if (it == merged.end()) {
        merged.insert(std::move(node));
      } else {
        // Counters of the same path from several reports are summed, and the percentages are
        // rederived from the new sums.
        internal::Add(it->second, node.mapped());
        it->second.Recompute();
      }
    }
    // Only reports that opened and parsed get here, so the summary lists exactly those.
    summary.processed.push_back(report);
  }

  summary.files.reserve(merged.size());
  // Stats are moved out, which leaves `merged` holding moved-from values that are not read again.
  for (auto& [_, stats] : merged) {
    internal::Add(summary.totals, stats);
    summary.files.push_back(std::move(stats));
  }
  // Totals are recomputed from the summed counters, not averaged from file percentages.
  summary.totals.Recompute();
  // Sorts by ascending coverage so the least-covered files come first. Ties are broken by path, so
  // 50% for "a.go" precedes 50% for "b.go" and the output order is stable.
  std::sort(summary.files.begin(), summary.files.end(), [](const FileStats& a, const FileStats& b) {
    if (a.Percentage != b.Percentage) return a.Percentage < b.Percentage;
    return a.FilePath < b.FilePath;
  });
  // Colour use is decided once here and applies to every cell of the report.
  base::out::Write(base::out::Stream::out,
                   internal::DisplayStats(summary, base::out::ColorsEnabled()));
  return {};
}

}  // namespace

std::unique_ptr<base::cli::Command> NewAnalyzeCommand() {
  // Shared so the run closure keeps the flag storage alive after this function returns, because
  // the flag bindings write into it.
  auto flags = std::make_shared<Flags>();
  auto cmd = std::make_unique<base::cli::Command>("analyze");
  cmd->SetShort("Parse and display coverage report summary");
  cmd->SetLong(
      "Parse coverage report files and display a summary of coverage statistics.\n\n"
      "This command analyzes coverage reports and displays:\n"
      "- Overall coverage percentage (aggregated across all files)\n"
      "- Coverage statistics per source file\n"
      "- Total lines, covered lines, and uncovered lines\n"
      "- Patch coverage (when --base is provided)\n\n"
      "Supported formats: Go coverage (coverage.out), LCOV (lcov.info)\n"
      "The command automatically detects the format of each file and supports mixing different "
      "formats.\n\n"
      "Examples:\n"
      "  zorv cov analyze --file=coverage.out\n"
      "  zorv cov analyze --file=coverage.out --file=lcov.info\n"
      "  zorv cov analyze --file=coverage1.out --file=coverage2.out\n"
      "  zorv cov analyze --file=coverage.out --base=origin/main");
  cmd->SetArgs(base::cli::ArbitraryArgs());
  auto& f = cmd->Flags();
  f.StringSlice(&flags->files, "file", "", {},
                "Path to coverage report file(s) (can be specified multiple times)");
  f.StringArray(&flags->excludes, "exclude", "", {},
                "Exclude source files matching this glob pattern (can be specified multiple "
                "times). Prefix with 'regex:' to use a regular expression instead, e.g. --exclude "
                "'regex:.*_gen\\.go$'.");
  f.Bool(&flags->patch, "patch", "", false,
         "Show patch coverage for changed lines only (requires --base)");
  f.String(&flags->base, "base", "", "",
           "Base revision to compare against for patch coverage (commit SHA, branch, or tag)");
  f.String(&flags->head, "head", "", "",
           "Head revision for patch coverage (optional, defaults to current HEAD)");
  // Positional arguments are accepted but ignored; only --file names the reports.
  cmd->SetRun([flags](const base::Context&, base::cli::Command&, const base::cli::Args&) {
    return RunCommand(*flags);
  });
  return cmd;
}

}  // namespace zorv::cov::cmd::analyze
