// Turning one coverage report into a Parquet file of line records: the parser factory, the
// exclusion patterns, and Write, which marks the lines a diff changed and filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/glob.h"
#include "pkg/cov/env/git.h"
#include "pkg/cov/format/parser.h"

namespace re2 {
class RE2;
}

namespace zorv::cov::format {

// A parser for the format name ("go", "lcov", "coveralls", "cobertura", "clover", "jacoco",
// compared exactly); only the Go profile parser uses `hint_dirs`, and only the LCOV parser's
// ParseRuns `workers` threads (0: every core). Other names fail with
// "unsupported format: <name>".
base::Result<std::unique_ptr<Parser>> NewParser(std::string_view format,
                                                const std::vector<std::string>& hint_dirs,
                                                size_t workers = 0);

// One compiled exclusion: a "regex:" pattern (unanchored) or a glob that must match the whole
// path ("**", "{a,b}", "[!x]", "\\").
class ExcludePattern {
 public:
  const std::string& raw() const { return raw_; }
  bool Matches(std::string_view path) const;

 private:
  friend base::Result<std::vector<ExcludePattern>> CompileExcludePatterns(
      const std::vector<std::string>& patterns);
  std::string raw_;
  std::shared_ptr<const re2::RE2> regex_;
  std::vector<base::fs::StarPattern> globs_;  // one per brace alternative
};

// Compiles each pattern in order; the first bad one fails the call with
// "invalid regex exclude pattern %q: %w" or "invalid glob exclude pattern %q".
base::Result<std::vector<ExcludePattern>> CompileExcludePatterns(
    const std::vector<std::string>& patterns);

// Whether `path` matches at least one of the patterns.
bool MatchesAnyExcludePattern(std::string_view path, const std::vector<ExcludePattern>& patterns);

using env::DiffLines;

// What Write asks of git. The default runs git in the working directory: the diff of
// env::GetDiffLines, the tracked files of env::GetGitFiles, and the suffix trie over them.
struct Git {
  std::function<base::Result<DiffLines>(const std::string& base, const std::string& head,
                                        const std::vector<std::string>& hint_dirs)>
      diff_lines;
  std::function<base::Result<std::vector<std::string>>()> tracked_files;
  // Maps a report path to the tracked path it stands for ("" when none or ambiguous), given
  // the tracked files.
  std::function<std::function<std::string(std::string_view)>(const std::vector<std::string>&)>
      resolver;
  // The suffix trie of the tracked files, asked in place of the two above. The default fills it
  // while git lists the files; it is used when the caller gives none of the three.
  std::function<base::Result<std::shared_ptr<const env::Tree>>()> tracked_tree;
  // Makes the base revision of the diff local and answers the name to diff from, asked on the
  // diff's own thread while the report is read; absent: the base revision as it is given.
  std::function<std::string(const std::string& base)> local_base;

  static Git Default();
};

// How Write reads the report and marks its rows.
struct WriteOptions {
  // The diff whose changed lines are marked: from base_rev to head_rev (the working tree when
  // head_rev is empty). No diff, and no marks, when base_rev is empty.
  std::string base_rev{};
  std::string head_rev{};
  bool patch = false;  // only the rows of changed lines are written
  std::vector<std::string> hint_dirs{};
  std::vector<std::string> exclude{};  // the patterns of CompileExcludePatterns
  // Threads this write may use to parse and encode; 0: every core. A caller that writes several
  // reports at once gives each its share.
  size_t workers = 0;
  // The report's bytes when they are already in memory (a mapped file): read in place of the
  // stream, with the same records and errors. They must outlive the write.
  std::optional<std::string_view> text{};
  // Else the report read at offsets (a regular file of `size` bytes), in place of the stream,
  // by the threads that parse it; it must outlive the write.
  ReadAt read_at{};
  uint64_t size = 0;
};

// Reads one report of `format` from `in` and writes one complete Parquet file of its records
// to `out`, every row's repo_ref set to `repo_ref`. Parser, pattern, parse and write errors
// come back unchanged; after an error `out` may hold a partial file.
base::Result<void> Write(std::string_view repo_ref, std::string_view format, std::istream& in,
                         std::ostream& out, const WriteOptions& options = {});

// Write with the git operations given (tests, and callers that already hold them).
base::Result<void> WriteWith(const Git& git, std::string_view repo_ref, std::string_view format,
                             std::istream& in, std::ostream& out, const WriteOptions& options = {});

}  // namespace zorv::cov::format
