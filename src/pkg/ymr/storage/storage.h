// The store of earlier runs: every batch of tests that ran locally is kept with the symbol hash
// map the repository had then and the coverage it produced, so that a later run of the same
// command can skip batches whose code is unchanged. Also the bit filter that measures how far a
// stored map is from the current one, and the rules for merging coverage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "pkg/ymr/hashing/hashing.h"

namespace zorv::ymr::storage {

// Symbol key to hash text, as the source hashing makes it.
using SymbolHashes = hashing::SymbolHashMap;

// 1024 bytes (8192 bits) in which every hash value of a map sets three bits.
class BloomFilter {
 public:
  static constexpr size_t kSize = 1024;

  // Sets the bits of one value: the first three big-endian 32-bit words of its SHA-256, each
  // masked to 13 bits, name the bit positions (bit p%8, least significant first, of byte p/8).
  void Add(std::string_view value);

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// The filter of every value of `hashes` (never the keys).
BloomFilter FilterOf(const SymbolHashes& hashes);

// One test of a batch.
struct TestResult {
  std::string TestName;
  std::string Status;
  int64_t DurationNs = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
  bool operator==(const TestResult&) const = default;
};

// A line with a number of branches (stored as the pair [line, count]).
struct BranchCount {
  int64_t line = 0;
  int64_t count = 0;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
  bool operator==(const BranchCount&) const = default;
};

// The coverage of one source file. An absent list (nullopt) is written as null, an empty one as
// [], as the stored files have always told them apart.
struct FileCoverage {
  std::optional<std::vector<int64_t>> LineNumbers;
  std::optional<std::vector<int64_t>> CoveredLineNumbers;
  std::optional<std::vector<BranchCount>> Branches;
  std::optional<std::vector<BranchCount>> CoveredBranches;

  // Each list becomes the sorted merge of its own and the other's.
  void Merge(const FileCoverage& other);
  // The same, taking the other's list where this one has none, so nothing is copied then.
  void Merge(FileCoverage&& other);

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
  bool operator==(const FileCoverage&) const = default;
};

// A file's coverage as it is stored and posted; its readers and writers take the keys from here.
inline constexpr base::json::Fields kFileCoverageFields{
    "storage.FileCoverage", base::json::Member("line_numbers", &FileCoverage::LineNumbers),
    base::json::Member("covered_line_numbers", &FileCoverage::CoveredLineNumbers),
    base::json::Member("branches", &FileCoverage::Branches),
    base::json::Member("covered_branches", &FileCoverage::CoveredBranches)};

// The coverage of a batch or of a whole run.
struct CoverageResult {
  int64_t TotalLinesCovered = 0;
  int64_t TotalLines = 0;
  int64_t TotalBranchesCovered = 0;
  int64_t TotalBranches = 0;
  std::optional<std::map<std::string, FileCoverage>> Files;

  // Merges the other's files into these and recomputes the totals; an other without a file map
  // changes nothing (its totals are not added).
  void Merge(const CoverageResult& other);
  // The same, taking the other's files over where they are new here; `other` is left empty.
  void Merge(CoverageResult&& other);
  // The totals from the files: lines and covered lines counted, branch counts summed.
  void RecalculateStatistics();

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
  bool operator==(const CoverageResult&) const = default;
};

// One stored batch. Empty command arguments are written as [] and empty test results as null,
// as a batch built by appending to an empty list has always been stored.
struct TestBatchResult {
  std::vector<std::string> CommandArgs;
  std::vector<TestResult> TestResults;
  CoverageResult Coverage;

  void WriteJSON(base::json::Writer& w) const;
  base::Result<void> ReadJSON(const nlohmann::json& j);
  bool operator==(const TestBatchResult&) const = default;
};

// A stored batch that no longer matches the current code.
struct TestBatchWithMatchInfo {
  TestBatchResult Batch;
  // The sum of the byte values left in the stored filter once the current filter's bits are
  // cleared, plus 1 when the filters' lengths differ: it ranks how far the code moved.
  int64_t BitmapSubsetPopcount = 0;
  // At most five stored keys that are missing from the current map or hash differently.
  std::vector<std::string> ChangedSymbols;
};

// What a lookup found, each list in the order of the stored sessions (oldest first).
struct MatchResults {
  std::vector<TestBatchResult> matching;
  std::vector<TestBatchWithMatchInfo> non_matching;
};

// A symbol hash map made ready to store: its JSON text and its filter. Making it once and
// storing it with many batches spares encoding a large map again for each.
struct EncodedHashes {
  std::string json;
  BloomFilter filter;
};

// Fails with "failed to marshal symbol hashes: %w" when the map cannot be encoded.
base::Result<EncodedHashes> EncodeHashes(const SymbolHashes& hashes);

class Storage {
 public:
  virtual ~Storage() = default;
  // Stores one batch as a new session.
  virtual base::Result<void> StoreTestResults(const std::vector<std::string>& args,
                                              const std::vector<TestResult>& results,
                                              const CoverageResult& coverage,
                                              const SymbolHashes& hashes) = 0;
  // The stored batches of the command `args`, split into those whose every stored symbol is
  // still present with the same hash, and the others. `filter` is made from all current values.
  virtual base::Result<MatchResults> FindMatchingTestResults(const std::vector<std::string>& args,
                                                             const SymbolHashes& hashes,
                                                             std::string_view filter) = 0;
};

// The store of a run that must not use the stored sessions: it keeps nothing and finds nothing.
class NoStorage : public Storage {
 public:
  base::Result<void> StoreTestResults(const std::vector<std::string>&,
                                      const std::vector<TestResult>&, const CoverageResult&,
                                      const SymbolHashes&) override {
    return {};
  }
  base::Result<MatchResults> FindMatchingTestResults(const std::vector<std::string>&,
                                                     const SymbolHashes&,
                                                     std::string_view) override {
    return MatchResults{};
  }
};

// Boundaries a test may replace.
struct LocalStorageOptions {
  // Microseconds since 1970, the name of the next session.
  std::function<int64_t()> now_micros;
  // Threads that read sessions at once; 0 is one per core.
  size_t workers = 0;
  // Bytes that the sessions examined at once may take (their files' text and what is decoded
  // from it, counted as it is decoded); 0 is the default of 1 GiB. A session that alone needs
  // more is skipped.
  uint64_t examine_budget = 0;
  // Called as each session's examination begins, with the session's directory; what it throws
  // counts as that examination's failure.
  std::function<void(const std::string& session)> before_examine = nullptr;
};

// Sessions in directories named by the microsecond of storing, under a base directory.
class LocalStorage : public Storage {
 public:
  explicit LocalStorage(std::string base_dir, LocalStorageOptions options = {});

  const std::string& base_dir() const { return base_dir_; }

  // Writes a session of "bloom_filter.bin", "hashes.json" and "data.json" (streamed from the
  // batch's parts in pieces, so a large coverage is never held again as text). The first failure
  // ends it ("failed to create session directory: %w", "failed to write bloom filter: %w",
  // "failed to write hashes.json: %w", "failed to marshal stored data: %w", "failed to write
  // data.json: %w"); files already written stay. An existing session is never overwritten.
  base::Result<void> StoreTestResults(const std::vector<std::string>& args,
                                      const std::vector<TestResult>& results,
                                      const CoverageResult& coverage,
                                      const SymbolHashes& hashes) override;
  // The same with the map already encoded.
  base::Result<void> StoreEncodedTestResults(const std::vector<std::string>& args,
                                             const std::vector<TestResult>& results,
                                             const CoverageResult& coverage,
                                             const EncodedHashes& hashes);

  // Sessions that cannot be read, are not valid or are too large are skipped, as is one whose
  // examination needs more than the whole examination budget or fails in any other way (memory
  // included; a debug line tells these two); sessions of other command arguments are in neither
  // list. The examinations stay within the budget, however many sessions there are. No base
  // directory gives two empty lists; one that cannot be listed fails with "failed to read base
  // directory: %w".
  base::Result<MatchResults> FindMatchingTestResults(const std::vector<std::string>& args,
                                                     const SymbolHashes& hashes,
                                                     std::string_view filter) override;

 private:
  base::Result<std::string> CreateSessionDir();

  std::string base_dir_;
  LocalStorageOptions options_;
};

// The store in ".ymr" of the user's home directory ($HOME); fails with
// "failed to get user home directory: %w" when there is none. Nothing is created yet.
base::Result<LocalStorage> NewLocalStorage();

namespace internal {
// The difference count of a stored filter against the current one.
int64_t DifferenceCount(std::string_view stored, std::string_view current);
// The ascending merges of the coverage lists.
std::optional<std::vector<int64_t>> MergeSortedInts(const std::optional<std::vector<int64_t>>& a,
                                                    const std::optional<std::vector<int64_t>>& b);
std::optional<std::vector<BranchCount>> MergeSortedBranches(
    const std::optional<std::vector<BranchCount>>& a,
    const std::optional<std::vector<BranchCount>>& b);
}  // namespace internal

}  // namespace zorv::ymr::storage
