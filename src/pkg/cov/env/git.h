// What the coverage commands learn from `git` in the working directory: the base revision made
// available locally, merge bases, the lines a change added per file, the tracked files, and a
// suffix trie that maps a path as a report writes it to the path git tracks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorv::cov::env {

// The line numbers of one file that a diff added or changed, as sorted, merged ranges.
class LineSet {
 public:
  // Adds the lines start, start + 1, ... (count of them); a count of 0 adds nothing.
  void AddRange(uint32_t start, uint32_t count);
  // Adds every line of `other`.
  void Merge(const LineSet& other);
  bool Contains(uint32_t line) const;
  bool empty() const { return ranges_.empty(); }
  // The number of lines held.
  uint64_t size() const;
  // Every line, ascending (for messages and tests).
  std::vector<uint32_t> Lines() const;

 private:
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;  // [first, last], sorted, disjoint
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// File path (as the diff names it, prefix rules applied) to its changed lines; a file may be
// present with no lines (a deletion appears as "/dev/null").
using DiffLines = std::unordered_map<std::string, LineSet, StringHash, std::equal_to<>>;

// Whether git resolves the revision (`git rev-parse --verify`, 5 s).
bool RefExists(std::string_view rev);

// The revision to use from now on: `rev` when it exists locally; otherwise it is fetched from
// origin and its "origin/" form answered. A failed fetch is a warning and `rev` is answered.
std::string EnsureRefFetched(std::string_view rev);
// The same, with whether `rev` exists locally told by `exists` (RefExists above).
std::string EnsureRefFetched(std::string_view rev,
                             const std::function<bool(std::string_view)>& exists);

// Questions a command puts to git long before it needs the answers, asked while it does other
// work: the top level, HEAD's commit and branch, and whether the base revision exists, in one run
// of `git rev-parse`. Every answer is what the question's own run would give: when the joint run
// fails or answers in another shape, it knows nothing and each is asked alone.
class RevParseAhead {
 public:
  // `base`: the revision whose existence is asked ("" for none).
  explicit RevParseAhead(std::string base) : base_(std::move(base)) {}

  // Runs the joint `git rev-parse` the first time, from any thread; later calls wait for it.
  void AskHead();

  // After AskHead (which they call): `git rev-parse --show-toplevel`, `git rev-parse HEAD` and
  // `git rev-parse --abbrev-ref HEAD` as trimmed output, or nullopt when the joint run told
  // nothing.
  const std::optional<std::string>& TopLevel();
  const std::optional<std::string>& Commit();
  const std::optional<std::string>& Branch();
  // RefExists(rev): the base's answer from the joint run, else asked alone once; any other
  // revision's asked afresh.
  bool RefExists(std::string_view rev);
  const std::string& base() const { return base_; }

 private:
  const std::string base_;
  std::once_flag head_once_, base_once_;
  std::optional<std::string> top_level_, commit_, branch_;
  bool base_exists_ = false;  // the joint run resolved the base
  bool base_alone_ = false;   // the base's own run
};

// `git merge-base first second` (30 s): "failed to get merge-base: %w".
base::Result<std::string> GetMergeBase(std::string_view first, std::string_view second);

// The lines that head (HEAD when empty) added or changed since its merge base with base, with
// the module's directory below the top level stripped from the paths. The same text for both
// answers no lines without running git. Errors: "baseRev is required", "failed to get git diff:
// %w".
base::Result<DiffLines> GetDiffLines(std::string_view base_rev, std::string_view head_rev,
                                     const std::vector<std::string>& hint_dirs);

// The diff lines of `git diff --unified=0` output; paths starting with `prefix` lose it.
DiffLines ParseDiff(std::string_view diff, std::string_view prefix);

// The tracked files (`git ls-files`), or the command's error.
base::Result<std::vector<std::string>> GetGitFiles();

// Tracked paths indexed by their suffixes, so that a path written elsewhere (absolute, or below
// another root) can be mapped to the one tracked path it ends with.
class Tree {
 public:
  Tree();
  // The paths, each trimmed of surrounding white space; empty ones are passed over.
  explicit Tree(const std::vector<std::string>& paths);
  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  // The tracked path that the longest matching suffix of `path` ("\" read as "/") stands for,
  // when exactly one path has that suffix; "" otherwise.
  std::string Resolve(std::string_view path) const;

  // The tree of the paths that `fill` hands to the function it is given, one call per path
  // (each view need only live for its call).
  static Tree Build(const std::function<void(const std::function<void(std::string_view)>&)>& fill);

  // Adds one more path, as the constructor does.
  void Insert(std::string_view path);
  // The number of paths given, empty ones included.
  size_t size() const;

  // The bytes the trie holds (for the benchmark).
  size_t MemoryBytes() const;

 private:
  struct Impl;
  // The path trimmed, counted as given.
  std::string_view Counted(std::string_view path);

  std::unique_ptr<Impl> impl_;
};

inline Tree NewTree(const std::vector<std::string>& paths) { return Tree(paths); }

// The trie of the tracked files, filled while git lists them: NewTree of GetGitFiles without
// the list in between, with the same log line and error.
base::Result<Tree> GetGitTree();

}  // namespace zorv::cov::env
