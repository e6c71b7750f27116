#include <algorithm>
#include <span>

#include "base/fmt.h"
#include "base/sync.h"
#include "pkg/cov/format/format.h"
#include "pkg/cov/parquet/parquet.h"
#include "pkg/log/log.h"

namespace zorv::cov::format {
namespace {

// The columns of the file the coverage service reads, in its order.
std::vector<parquet::ColumnSpec> Columns() {
  return {{"repo_ref", parquet::ColumnKind::utf8_dictionary},
          {"file_path", parquet::ColumnKind::utf8_dictionary},
          {"line_number", parquet::ColumnKind::uint32_delta},
          {"line_type", parquet::ColumnKind::uint32_rle},
          {"diff", parquet::ColumnKind::boolean}};
}

// Runs `f` when the scope ends, whichever way it ends.
template <class F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <class F>
AtExit(F) -> AtExit<F>;

// Appends the rows of one run of records to the writer; `diff` holds each row's mark, or is
// empty when no row is marked.
void Append(parquet::Writer& writer, std::string_view repo_ref, std::string_view path,
            std::span<const uint32_t> lines, std::span<const uint8_t> types,
            std::span<const uint32_t> diff) {
  if (lines.empty()) return;
  writer.AppendStrings(0, repo_ref, lines.size());  // one text for every row
  writer.AppendStrings(1, path, lines.size());
  writer.AppendUint32s(2, lines);
  writer.AppendUint32s(3, types);
  if (diff.empty()) {
    writer.AppendRepeated(4, 0, lines.size());
  } else {
    writer.AppendUint32s(4, diff);
  }
}

// Runs the parser's sequence into the writer and ends the row group; "Finished parsing" is
// logged on every way out, before the caller closes the writer.
base::Result<void> ParseInto(Parser& parser, std::istream& in, parquet::Writer& writer,
                             std::string_view repo_ref, bool patch,
                             const std::vector<ExcludePattern>& patterns,
                             const std::optional<DiffLines>& diff,
                             const std::function<std::string(std::string_view)>& resolve) {
  log::Debugf("Parsing coverage data");
  AtExit parsed{[] { log::Debugf("Finished parsing coverage data"); }};
  // Reports list a file's lines together, so the per-file decisions are made once per run of
  // records with the same path.
  std::string last_path;
  bool have_last = false;
  bool excluded = false;
  const env::LineSet* changed = nullptr;
  std::vector<uint32_t> kept_lines, in_diff;
  std::vector<uint8_t> kept_types;
  ZORV_CHECK(parser.ParseRuns(in, [&](std::string_view path, std::span<const uint32_t> lines,
                                      std::span<const uint8_t> types) {
    const bool same_path = have_last && path == last_path;
    if (!same_path) {
      last_path = path;
      have_last = true;
      excluded = MatchesAnyExcludePattern(path, patterns);
      changed = nullptr;
      if (diff) {
        auto it = diff->find(path);
        if (it == diff->end() && resolve) {
          const std::string tracked = resolve(path);
          if (!tracked.empty()) it = diff->find(tracked);
        }
        if (it != diff->end()) changed = &it->second;
      }
    }
    if (excluded) return true;
    if (!changed) {
      // No line of the run is in the diff.
      if (patch) return true;
      Append(writer, repo_ref, path, lines, types, {});
      return true;
    }
    in_diff.clear();
    kept_lines.clear();
    kept_types.clear();
    for (size_t i = 0; i < lines.size(); ++i) {
      const bool marked = changed->Contains(lines[i]);
      if (patch && !marked) continue;
      if (patch) {
        kept_lines.push_back(lines[i]);
        kept_types.push_back(types[i]);
      }
      in_diff.push_back(marked ? 1 : 0);
    }
    if (patch) {
      Append(writer, repo_ref, path, kept_lines, kept_types, in_diff);
    } else {
      Append(writer, repo_ref, path, lines, types, in_diff);
    }
    return true;
  }));
  if (auto err = parser.Err()) return base::Fail(*err);

  return writer.FlushRowGroup();
}

}  // namespace

base::Result<void> WriteWith(const Git& given, std::string_view repo_ref, std::string_view format,
                             std::istream& in, std::ostream& out,
                             const std::vector<WriteOption>& options) {
  // An operation the caller left out is git's own.
  Git git = given;
  if (!git.diff_lines || !git.tracked_tree) {
    Git real = Git::Default();
    if (!git.diff_lines) git.diff_lines = std::move(real.diff_lines);
    if (!git.tracked_tree && !git.tracked_files && !git.resolver) {
      git.tracked_tree = std::move(real.tracked_tree);
    } else if (!git.tracked_tree) {
      if (!git.tracked_files) git.tracked_files = std::move(real.tracked_files);
      if (!git.resolver) git.resolver = std::move(real.resolver);
    }
  }
  log::Debugf("Writing %s coverage data to stream", format);
  AtExit finished{[&] { log::Debugf("Finished writing %s coverage data to stream", format); }};

  WriteOptions o;
  for (const auto& option : options) option(o);
  auto parser = ZORV_TRY(NewParser(format, o.hintDirs));
  const auto patterns = ZORV_TRY(CompileExcludePatterns(o.excludePatterns));
  for (const auto& p : patterns) log::Debugf("Excluding files matching pattern: %s", p.raw());

  parquet::Options settings;
  // Pages are encoded and compressed beside the parse; a row group's pages are few, so a few
  // threads keep up.
  settings.encoders = base::sync::Cores() > 1 ? std::min<size_t>(4, base::sync::Cores()) : 0;
  parquet::Writer writer(out, Columns(), settings);
  bool closed = false;
  // The footer is written on every way out, so even a failed write leaves a readable file.
  AtExit close{[&] {
    if (!closed) (void)writer.Close();
  }};

  std::optional<DiffLines> diff;
  std::function<std::string(std::string_view)> resolve;
  if (!o.baseRev.empty()) {
    if (!o.headRev.empty()) {
      log::Debugf("Getting diff lines using merge-base range: %s...%s", o.baseRev, o.headRev);
    } else {
      log::Debugf("Getting diff lines for base revision: %s", o.baseRev);
    }
    auto lines = git.diff_lines(o.baseRev, o.headRev, o.hintDirs);
    if (!lines) {
      log::Warnf("Failed to get diff lines, continuing without diff tracking: %v", lines.error());
    } else {
      diff = std::move(*lines);
      log::Debugf("Found %d files with changes", diff->size());
      for (const auto& [file, _] : *diff) log::Debugf("  Diff file: %s", file);
      if (git.tracked_tree) {
        auto tree = git.tracked_tree();
        if (!tree) {
          log::Debugf("git ls-files failed, path trie disabled: %v", tree.error());
        } else {
          resolve = [shared = *tree](std::string_view path) { return shared->Resolve(path); };
          log::Debugf("Built git file trie from %d tracked files", (*tree)->size());
        }
      } else if (auto files = git.tracked_files(); !files) {
        log::Debugf("git ls-files failed, path trie disabled: %v", files.error());
      } else {
        resolve = git.resolver(*files);
        log::Debugf("Built git file trie from %d tracked files", files->size());
      }
    }
  }

  ZORV_CHECK(ParseInto(*parser, in, writer, repo_ref, o.patch, patterns, diff, resolve));
  closed = true;
  // Unlike a failed write on the way out of an error, a failed footer here would leave a broken
  // file behind a success.
  return writer.Close();
}

Git Git::Default() {
  Git git;
  git.diff_lines = [](const std::string& base, const std::string& head,
                      const std::vector<std::string>& hint_dirs) {
    return env::GetDiffLines(base, head, hint_dirs);
  };
  git.tracked_files = [] { return env::GetGitFiles(); };
  git.resolver = [](const std::vector<std::string>& files) {
    auto tree = std::make_shared<const env::Tree>(files);
    return [tree](std::string_view path) { return tree->Resolve(path); };
  };
  git.tracked_tree = []() -> base::Result<std::shared_ptr<const env::Tree>> {
    auto tree = ZORV_TRY(env::GetGitTree());
    return std::make_shared<const env::Tree>(std::move(tree));
  };
  return git;
}

base::Result<void> Write(std::string_view repo_ref, std::string_view format, std::istream& in,
                         std::ostream& out, const std::vector<WriteOption>& options) {
  return WriteWith(Git::Default(), repo_ref, format, in, out, options);
}

}  // namespace zorv::cov::format
