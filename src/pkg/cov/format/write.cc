#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>

#include "base/fmt.h"
#include "base/scope.h"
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

// Appends the rows of one run of records to the writer, but for their marks.
void AppendRows(parquet::Writer& writer, std::string_view repo_ref, std::string_view path,
                std::span<const uint32_t> lines, std::span<const uint8_t> types) {
  if (lines.empty()) return;
  writer.AppendStrings(0, repo_ref, lines.size());  // one text for every row
  writer.AppendStrings(1, path, lines.size());
  writer.AppendUint32s(2, lines);
  writer.AppendUint32s(3, types);
}

// The marks of `count` rows: `diff` holds each row's, or is empty when no row is marked. A
// column takes its values apart from the others, so the marks may follow their rows later.
void AppendMarks(parquet::Writer& writer, size_t count, std::span<const uint32_t> diff) {
  if (diff.empty()) {
    writer.AppendRepeated(4, 0, count);
  } else {
    writer.AppendUint32s(4, diff);
  }
}

// The diff lines and the path trie, asked of git on a thread of their own while the report is
// read: git's diff of a large change takes as long as the parse of a large report.
class DiffJob {
 public:
  DiffJob(const Git& git, const WriteOptions& o) : git_(git), o_(o) {
    auto started = base::sync::Thread::Start("cov-diff", [this] { Run(); });
    if (started) {
      thread_ = std::move(*started);
    } else {
      Run();  // no thread to spare: the same work, before the parse
    }
  }
  ~DiffJob() { thread_.Join(); }  // a write that failed early still waits for its git

  // Whether the answer is in; it never waits.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }

  // Waits for the answer: an error only when the work threw.
  base::Result<void> Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return Ready(); });
    if (failure_) return base::Fail(*failure_);
    return {};
  }

  // After Wait: the diff, absent when git could not give it, and the trie's lookup, empty when
  // there is none.
  const std::optional<DiffLines>& diff() const { return diff_; }
  const std::function<std::string(std::string_view)>& resolve() const { return resolve_; }

 private:
  void Run() {
    try {
      Ask();
    } catch (const std::exception& e) {
      failure_ = base::Errorf("cov-diff: %s", e.what());
    } catch (...) {
      failure_ = base::Error("cov-diff: unknown exception");
    }
    {
      std::lock_guard lock(mu_);
      ready_.store(true, std::memory_order_release);
    }
    done_.notify_all();
  }

  void Ask() {
    const std::string base = git_.local_base ? git_.local_base(o_.base_rev) : o_.base_rev;
    if (!o_.head_rev.empty()) {
      log::Debugf("Getting diff lines using merge-base range: %s...%s", base, o_.head_rev);
    } else {
      log::Debugf("Getting diff lines for base revision: %s", base);
    }
    auto lines = git_.diff_lines(base, o_.head_rev, o_.hint_dirs);
    if (!lines) {
      log::Warnf("Failed to get diff lines, continuing without diff tracking: %v", lines.error());
      return;
    }
    diff_ = std::move(*lines);
    log::Debugf("Found %d files with changes", diff_->size());
    for (const auto& [file, _] : *diff_) log::Debugf("  Diff file: %s", file);
    if (git_.tracked_tree) {
      auto tree = git_.tracked_tree();
      if (!tree) {
        log::Debugf("git ls-files failed, path trie disabled: %v", tree.error());
      } else {
        resolve_ = [shared = *tree](std::string_view path) { return shared->Resolve(path); };
        log::Debugf("Built git file trie from %d tracked files", (*tree)->size());
      }
    } else if (auto files = git_.tracked_files(); !files) {
      log::Debugf("git ls-files failed, path trie disabled: %v", files.error());
    } else {
      resolve_ = git_.resolver(*files);
      log::Debugf("Built git file trie from %d tracked files", files->size());
    }
  }

  const Git& git_;
  const WriteOptions& o_;
  std::optional<DiffLines> diff_;
  std::function<std::string(std::string_view)> resolve_;
  std::optional<base::Error> failure_;
  std::mutex mu_;
  std::condition_variable done_;
  std::atomic<bool> ready_{false};
  base::sync::Thread thread_;  // last: joined before the rest goes
};

// Runs the parser's sequence into the writer and ends the row group; "Finished parsing" is
// logged on every way out, before the caller closes the writer. With a diff on its way, rows
// are written as they come and their marks held back until the diff is in, unless only
// changed lines are kept, which must wait for it.
base::Result<void> ParseInto(Parser& parser, std::istream& in, const WriteOptions& o,
                             parquet::Writer& writer, std::string_view repo_ref, bool patch,
                             const std::vector<ExcludePattern>& patterns, DiffJob* job) {
  const DiffLines* diff = nullptr;
  const std::function<std::string(std::string_view)>* resolve = nullptr;
  bool known = job == nullptr;  // whether the diff is in
  auto adopt = [&]() -> base::Result<void> {
    ZORV_CHECK(job->Wait());
    if (job->diff()) diff = &*job->diff();
    if (job->resolve()) resolve = &job->resolve();
    known = true;
    return {};
  };
  if (job && patch) ZORV_CHECK(adopt());
  auto changed_lines = [&](std::string_view path) -> const env::LineSet* {
    if (!diff) return nullptr;
    auto it = diff->find(path);
    if (it == diff->end() && resolve) {
      const std::string tracked = (*resolve)(path);
      if (!tracked.empty()) it = diff->find(tracked);
    }
    return it == diff->end() ? nullptr : &it->second;
  };

  // Rows written before the diff came in: their paths and lines, for their marks.
  struct Held {
    std::string path;
    size_t begin, count;
  };
  std::vector<Held> held;
  std::vector<uint32_t> held_lines;
  std::vector<uint32_t> in_diff;
  auto mark = [&](const env::LineSet* changed, std::span<const uint32_t> lines) {
    if (!changed) {
      AppendMarks(writer, lines.size(), {});
      return;
    }
    in_diff.clear();
    for (const uint32_t line : lines) in_diff.push_back(changed->Contains(line) ? 1 : 0);
    AppendMarks(writer, lines.size(), in_diff);
  };
  auto release = [&] {
    const std::span<const uint32_t> all(held_lines);
    for (const Held& h : held) mark(changed_lines(h.path), all.subspan(h.begin, h.count));
    held.clear();
    held_lines.clear();
    held_lines.shrink_to_fit();
  };

  log::Debugf("Parsing coverage data");
  base::Defer parsed{[] { log::Debugf("Finished parsing coverage data"); }};
  // Reports list a file's lines together, so the per-file decisions are made once per run of
  // records with the same path.
  std::string last_path;
  bool have_last = false;
  bool excluded = false;
  const env::LineSet* changed = nullptr;
  std::optional<base::Error> failed;
  std::vector<uint32_t> kept_lines;
  std::vector<uint8_t> kept_types;
  const RunYield each = [&](std::string_view path, std::span<const uint32_t> lines,
                            std::span<const uint8_t> types) {
    bool fresh = false;
    if (!known && job->Ready()) {
      if (auto got = adopt(); !got) {
        failed = got.error();
        return false;
      }
      release();
      fresh = true;  // the path's lookup was made without the diff
    }
    const bool same_path = have_last && path == last_path;
    if (!same_path) {
      last_path = path;
      have_last = true;
      excluded = MatchesAnyExcludePattern(path, patterns);
    }
    if (!same_path || fresh) changed = changed_lines(path);
    if (excluded) return true;
    if (!known) {
      AppendRows(writer, repo_ref, path, lines, types);
      held.push_back({std::string(path), held_lines.size(), lines.size()});
      held_lines.insert(held_lines.end(), lines.begin(), lines.end());
      return true;
    }
    if (!changed) {
      // No line of the run is in the diff.
      if (patch) return true;
      AppendRows(writer, repo_ref, path, lines, types);
      AppendMarks(writer, lines.size(), {});
      return true;
    }
    if (!patch) {
      AppendRows(writer, repo_ref, path, lines, types);
      mark(changed, lines);
      return true;
    }
    in_diff.clear();
    kept_lines.clear();
    kept_types.clear();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!changed->Contains(lines[i])) continue;
      kept_lines.push_back(lines[i]);
      kept_types.push_back(types[i]);
      in_diff.push_back(1);
    }
    AppendRows(writer, repo_ref, path, kept_lines, kept_types);
    if (!kept_lines.empty()) AppendMarks(writer, kept_lines.size(), in_diff);
    return true;
  };
  if (o.text) {
    ZORV_CHECK(parser.ParseRunsText(*o.text, each));
  } else if (o.read_at) {
    ZORV_CHECK(parser.ParseRunsAt(o.read_at, o.size, each));
  } else {
    ZORV_CHECK(parser.ParseRuns(in, each));
  }
  if (failed) return base::Fail(*failed);
  if (auto err = parser.Err()) return base::Fail(*err);
  if (!known) {
    ZORV_CHECK(adopt());
    release();
  }

  return writer.FlushRowGroup();
}

}  // namespace

base::Result<void> WriteWith(const Git& given, std::string_view repo_ref, std::string_view format,
                             std::istream& in, std::ostream& out, const WriteOptions& o) {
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
  base::Defer finished{[&] { log::Debugf("Finished writing %s coverage data to stream", format); }};

  const size_t workers = o.workers > 0 ? o.workers : base::sync::Cores();
  // Pages are encoded and compressed beside the parse; a row group's pages are few, so a few
  // threads keep up. The parse and the encoders share the write's threads rather than each
  // taking all of them: the one thread that hands the records to the writer is the serial part,
  // and threads beyond the cores take its turns on them, so that it waits more than it works.
  const size_t encoders = workers > 1 ? std::clamp<size_t>(workers / 3, 1, 4) : 0;
  const size_t parsers = workers > 2 ? workers - encoders : workers;
  auto parser = ZORV_TRY(NewParser(format, o.hint_dirs, parsers));
  const auto patterns = ZORV_TRY(CompileExcludePatterns(o.exclude));
  for (const auto& p : patterns) log::Debugf("Excluding files matching pattern: %s", p.raw());

  parquet::Options settings;
  settings.encoders = encoders;
  parquet::Writer writer(out, Columns(), settings);
  bool closed = false;
  // The footer is written on every way out, so even a failed write leaves a readable file.
  base::Defer close{[&] {
    if (!closed) (void)writer.Close();
  }};

  // Declared after the writer, so that its git ends before the writer goes.
  std::optional<DiffJob> job;
  if (!o.base_rev.empty()) job.emplace(git, o);
  ZORV_CHECK(ParseInto(*parser, in, o, writer, repo_ref, o.patch, patterns, job ? &*job : nullptr));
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
                         std::ostream& out, const WriteOptions& options) {
  return WriteWith(Git::Default(), repo_ref, format, in, out, options);
}

}  // namespace zorv::cov::format
