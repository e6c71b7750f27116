// Pieces of the hashing package that only the package and its tests use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pkg/ymr/hashing/hashing.h"

namespace zorv::ymr::hashing::internal {

// root + "/" + path, as the files of the listings are opened.
std::string JoinRoot(std::string_view root, std::string_view path);

// The modification time (whole Unix seconds) of the file itself, not of a link's target.
// Error: "lstat <path>: <reason>".
base::Result<int64_t> StatMtime(const std::string& path);

// Starts saving `cache` to `file` on a thread that the handle owns.
CacheSave StartBackgroundSave(std::shared_ptr<HashCache> cache, std::string file);

// A save that starts before the run knows how its cache ends: it compresses the cache as it is
// when every entry is used at `now` and nothing else changes, the common case of a tree that
// did not change, while the run lists and examines the files. The guess is cut into members of
// whole entries, so that a run that changes a few entries has only their members made again.
// Its thread then carries out the verdict of Finish.
class EarlySave {
 public:
  enum class Verdict {
    guess,  // write the guess
    patch,  // write the guess with the members that the run changed made again from the cache
    drop,   // write nothing: the run did not finish
  };
  // About this much document text goes into each member of the guess.
  static constexpr size_t kMemberText = size_t{256} << 10;
  // nullptr when no thread can be had.
  static std::unique_ptr<EarlySave> Start(std::shared_ptr<HashCache> cache, std::string file,
                                          int64_t now, size_t member_text = kMemberText);
  // Returns once the guess no longer reads the cache, which the run may then change. Only
  // before Finish.
  void WaitRead();
  // The cache is final; returns the handle of the thread that carries out `verdict`. For a
  // patch, `edited` holds every path whose entry the run stored or dropped. Later calls change
  // nothing and return an empty handle.
  CacheSave Finish(Verdict verdict, std::vector<std::string> edited = {});
  // Drops the save when Finish was never called, and joins.
  ~EarlySave();
  EarlySave(const EarlySave&) = delete;
  EarlySave& operator=(const EarlySave&) = delete;

 private:
  struct State;
  EarlySave(std::shared_ptr<State> state, CacheSave save)
      : state_(std::move(state)), save_(std::move(save)) {}
  std::shared_ptr<State> state_;
  CacheSave save_;
};

// One entry of `git ls-files --stage -z`, viewing the listing.
struct StagedEntry {
  std::string_view mode;
  std::string_view object_id;
  std::string_view path;
};

// The entries of `git ls-files --stage -z`, viewing `listing`; records without mode, id, stage
// and path are skipped.
std::vector<StagedEntry> ParseStage(std::string_view listing);

// The runs (each in strictly ascending key order, none empty) as runs whose keys ascend strictly
// one after another; where keys interleave or repeat, one run of the pairs sorted into `sorted`,
// the last of equal keys kept.
std::vector<std::span<const HashPairs::Pair>> InKeyOrder(
    std::vector<std::span<const HashPairs::Pair>> runs, std::vector<HashPairs::Pair>& sorted);

// A line of `git hash-object --stdin-paths`: the path itself, or in C quotes when a line
// break or carriage return in it would cut the line.
std::string StdinPathLine(std::string_view path);

// A bound on the bytes of source being parsed at once. A parse takes far more memory than its
// source, so sources parsed side by side must not add up: a source waits until the bytes in
// parse leave room for it, and one larger than the whole bound waits until nothing else is in
// parse. Waiters are let in in the order they came, so that a large source is not passed over
// by a stream of small ones.
class ParseBudget {
 public:
  explicit ParseBudget(size_t bytes) : capacity_(bytes) {}
  ParseBudget(const ParseBudget&) = delete;
  ParseBudget& operator=(const ParseBudget&) = delete;

  // Bytes taken from the budget, given back when it goes.
  class Lease {
   public:
    Lease(ParseBudget& budget, size_t bytes) : budget_(&budget), bytes_(bytes) {}
    Lease(Lease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (budget_) budget_->Give(bytes_);
    }

   private:
    ParseBudget* budget_;
    size_t bytes_;
  };

  // Waits until `bytes` (at most the whole bound) fit, and takes them.
  [[nodiscard]] Lease Take(size_t bytes);
  // How many callers of Take wait.
  size_t Waiting();

 private:
  void Give(size_t bytes);
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t capacity_;
  size_t in_use_ = 0;
  uint64_t next_ = 0;     // the ticket of the next caller of Take
  uint64_t serving_ = 0;  // the ticket that may be let in next
};

// The budget of every Java parse in the process (the bytes of one source as large as the
// strategy takes).
ParseBudget& JavaParseBudget();

// A method or constructor declaration that the Java strategy keeps.
struct MethodInfo {
  std::string name;  // "<init>" for a constructor
  uint32_t body_start = 0, body_end = 0;
  uint32_t name_start = 0, name_end = 0;  // both 0 without a name node
  bool is_init = false;
};

// The declarations of a Java source with bodies whose parent is a class or interface body, in
// the order they start. Error only when the parser gives no tree.
base::Result<std::vector<MethodInfo>> ExtractMethods(std::string_view source);

// The source without the declarations' name identifiers and bodies (ranges merged where they
// overlap or touch); the whole source when there are none.
std::string CalculateRest(std::string_view source, const std::vector<MethodInfo>& methods);
// The same text as the pieces of `source` that it joins, in order.
void ForEachRestPiece(std::string_view source, const std::vector<MethodInfo>& methods,
                      const std::function<void(std::string_view)>& piece);

// LoadCacheFile with the size of the pieces a large document is scanned in side by side (each
// at least this many bytes, one per core at most), so that tests reach the pieces with a small
// document.
inline constexpr size_t kCachePieceBytes = size_t{4} << 20;
base::Result<HashCache> LoadCacheFile(const std::string& file, size_t limit, size_t piece_bytes);

}  // namespace zorv::ymr::hashing::internal
