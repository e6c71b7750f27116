// The agents' wire records: how they are read from a request body and written. Each record's
// keys and omit rules are its field table; writer and reader are both made from it.
#include <array>
#include <bitset>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_scan.h"
#include "base/strings.h"
#include "pkg/ymr/coordinator/coordinator.h"
#include "pkg/ymr/coordinator/records_internal.h"
#include "pkg/ymr/coordinator/service.h"

namespace zorv::ymr::coordinator {

namespace json = base::json;
using base::Result;
using json::Member;
using json::Omit;

namespace {

constexpr json::Fields kCollectedTestFields{
    "coordinator.CollectedTest", Member("prevent_skipping", &CollectedTest::prevent_skipping)};

constexpr json::Fields kTestsCollectedRequestFields{
    "coordinator.TestsCollectedRequest", Member("runner_id", &TestsCollectedRequest::runner_id),
    Member("tests", &TestsCollectedRequest::tests)};

constexpr json::Fields kTestsBatchRequestFields{"coordinator.TestsBatchRequest",
                                                Member("runner_id", &TestsBatchRequest::runner_id)};

constexpr json::Fields kTestsBatchResponseFields{
    "coordinator.TestsBatchResponse",
    Member("test_ids", &TestsBatchResponse::test_ids, Omit::empty),
    Member("terminate", &TestsBatchResponse::terminate, Omit::empty)};

}  // namespace

using internal::kCoverageDataFields;
using internal::kTestResultFields;
using internal::kTestsResultsRequestFields;

ZORV_JSON_FIELDS(CollectedTest, kCollectedTestFields)
ZORV_JSON_FIELDS(TestsCollectedRequest, kTestsCollectedRequestFields)
ZORV_JSON_FIELDS(TestsBatchRequest, kTestsBatchRequestFields)
ZORV_JSON_FIELDS(TestsBatchResponse, kTestsBatchResponseFields)
ZORV_JSON_FIELDS(TestResult, kTestResultFields)
ZORV_JSON_FIELDS(CoverageData, kCoverageDataFields)
ZORV_JSON_FIELDS(TestsResultsRequest, kTestsResultsRequestFields)

namespace {

template <class T>
Result<T> ReadTree(std::string_view body) {
  const nlohmann::json value = ZORV_TRY(json::ParseFirst(body));
  T out;
  // A null first value leaves every field empty, as it does for a field.
  ZORV_CHECK(json::Read(value, out));
  return out;
}

// The keys of a record, in its table's order.
template <class Table>
constexpr auto KeysOf(const Table& table) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{table.template key<I>()...};
  }
  (std::make_index_sequence<Table::size()>());
}

// The scanner road of a results body. Every method returns false where the tree road might
// read the text otherwise, or refuse it; the caller then leaves the body to that road.
class ResultsScan {
 public:
  explicit ResultsScan(std::string_view body) : s_(body) {}

  bool Request(TestsResultsRequest& out) {
    if (s_.Null()) return true;
    static_assert(kTestsResultsRequestFields.size() == 4, "a field the scanner does not read");
    return Object(kRequestKeys, [&](size_t key) {
      switch (key) {
        case 0:
          return Text(out.runner_id);
        case 1:
          return Map(out.tests, [&](TestResult& t) { return Outcome(t); });
        case 2:
          return List(out.ignore_patterns, [&](std::string& p) { return Text(p); });
        case 3:
          return Coverage(out.coverage);
        default:
          return false;
      }
    });
  }

 private:
  static constexpr int kMaxSkipDepth = 32;

  static constexpr auto kRequestKeys = KeysOf(kTestsResultsRequestFields);
  static constexpr auto kOutcomeKeys = KeysOf(kTestResultFields);
  static constexpr auto kCoverageKeys = KeysOf(kCoverageDataFields);
  static constexpr auto kFileKeys = KeysOf(storage::kFileCoverageFields);

  // An object whose members named in `keys` go to `member` (by index) and whose other members
  // are skipped; or null, which leaves everything as it was. `member` refuses an index it does
  // not read, so that a field added to a table goes to the tree road, never past the scanner.
  template <size_t N, class Member>
  bool Object(const std::array<std::string_view, N>& keys, Member&& member) {
    if (s_.Null()) return true;
    if (!s_.Consume('{')) return false;
    std::bitset<N> seen;
    if (s_.Consume('}')) return true;
    do {
      std::string_view key;
      if (!s_.String(key, buffer_) || !s_.Consume(':')) return false;
      size_t index = N;
      for (size_t i = 0; i < N; ++i) {
        if (key == keys[i]) index = i;
      }
      if (index == N) {
        // The tree road matches keys without regard to case, and folds more than ASCII.
        for (std::string_view k : keys) {
          if (base::EqualFoldAscii(key, k)) return false;
        }
        for (char c : key) {
          if (static_cast<unsigned char>(c) >= 0x80) return false;
        }
        if (!Skip(0)) return false;
        continue;
      }
      if (seen[index]) return false;
      seen[index] = true;
      if (!member(index)) return false;
    } while (s_.Consume(','));
    return s_.Consume('}');
  }

  // An object of any keys; a later entry of a key replaces an earlier one, as in the tree.
  template <class M, class Value>
  bool Map(M& out, Value&& value) {
    if (s_.Null()) return true;
    if (!s_.Consume('{')) return false;
    if (s_.Consume('}')) return true;
    do {
      std::string_view key;
      if (!s_.String(key, buffer_) || !s_.Consume(':')) return false;
      typename M::mapped_type v{};
      std::string k(key);
      if (!value(v)) return false;
      out.insert_or_assign(std::move(k), std::move(v));
    } while (s_.Consume(','));
    return s_.Consume('}');
  }

  // A list; a null element stays empty.
  template <class T, class Element>
  bool List(std::vector<T>& out, Element&& element) {
    if (s_.Null()) return true;
    if (!s_.Consume('[')) return false;
    out.clear();
    if (s_.Consume(']')) return true;
    if constexpr (std::is_trivially_copyable_v<T>) {
      // Coverage lists run to many thousands: they grow in a vector kept for the whole body and
      // are then copied once at their size, so no list has spare room or is regrown.
      std::vector<T>& scratch = Scratch<T>();
      scratch.clear();
      do {
        T& v = scratch.emplace_back();
        if (!s_.Null() && !element(v)) return false;
      } while (s_.Consume(','));
      out.assign(scratch.begin(), scratch.end());
    } else {
      do {
        T& v = out.emplace_back();
        if (!s_.Null() && !element(v)) return false;
      } while (s_.Consume(','));
    }
    return s_.Consume(']');
  }

  template <class T>
  std::vector<T>& Scratch() {
    if constexpr (std::is_same_v<T, int64_t>) {
      return ints_;
    } else {
      static_assert(std::is_same_v<T, storage::BranchCount>);
      return pairs_;
    }
  }

  template <class T, class Element>
  bool List(std::optional<std::vector<T>>& out, Element&& element) {
    if (s_.Null()) return true;
    if (!s_.Next('[')) return false;
    if (!out) out.emplace();
    return List(*out, element);
  }

  bool Text(std::string& out) {
    if (s_.Null()) return true;
    std::string_view v;
    if (!s_.String(v, buffer_)) return false;
    out.assign(v);
    return true;
  }

  bool Int(int64_t& out) { return s_.Null() || s_.Int64(out); }

  bool Outcome(TestResult& out) {
    static_assert(kTestResultFields.size() == 2, "a field the scanner does not read");
    return Object(kOutcomeKeys, [&](size_t key) {
      switch (key) {
        case 0:
          return Text(out.status);
        case 1:
          return Int(out.duration_ns);
        default:
          return false;
      }
    });
  }

  bool Coverage(CoverageData& out) {
    static_assert(kCoverageDataFields.size() == 1, "a field the scanner does not read");
    return Object(kCoverageKeys, [&](size_t key) {
      return key == 0 && Map(out.files, [&](storage::FileCoverage& f) { return File(f); });
    });
  }

  bool File(storage::FileCoverage& out) {
    auto ints = [&](int64_t& v) { return Int(v); };
    auto pairs = [&](storage::BranchCount& b) { return Branch(b); };
    static_assert(storage::kFileCoverageFields.size() == 4, "a field the scanner does not read");
    return Object(kFileKeys, [&](size_t key) {
      switch (key) {
        case 0:
          return List(out.LineNumbers, ints);
        case 1:
          return List(out.CoveredLineNumbers, ints);
        case 2:
          return List(out.Branches, pairs);
        case 3:
          return List(out.CoveredBranches, pairs);
        default:
          return false;
      }
    });
  }

  // [line, count]: missing elements stay 0, further ones are read past.
  bool Branch(storage::BranchCount& out) {
    if (!s_.Consume('[')) return false;
    if (s_.Consume(']')) return true;
    size_t i = 0;
    do {
      if (i == 0 && !Int(out.line)) return false;
      if (i == 1 && !Int(out.count)) return false;
      if (i >= 2 && !Skip(0)) return false;
      ++i;
    } while (s_.Consume(','));
    return s_.Consume(']');
  }

  // Reads past one value of a member the record does not have.
  bool Skip(int depth) {
    if (depth > kMaxSkipDepth) return false;
    std::string_view text;
    int64_t number = 0;
    bool flag = false;
    if (s_.Null() || s_.Bool(flag) || s_.Int64(number)) return true;
    if (s_.Next('"')) return s_.String(text, buffer_);
    if (s_.Consume('[')) {
      if (s_.Consume(']')) return true;
      do {
        if (!Skip(depth + 1)) return false;
      } while (s_.Consume(','));
      return s_.Consume(']');
    }
    if (s_.Consume('{')) {
      if (s_.Consume('}')) return true;
      do {
        if (!s_.String(text, buffer_) || !s_.Consume(':') || !Skip(depth + 1)) return false;
      } while (s_.Consume(','));
      return s_.Consume('}');
    }
    return false;
  }

  json::Scanner s_;
  std::string buffer_;
  std::vector<int64_t> ints_;
  std::vector<storage::BranchCount> pairs_;
};

}  // namespace

namespace internal {

std::optional<TestsResultsRequest> ScanResultsRequest(std::string_view body) {
  TestsResultsRequest out;
  if (!ResultsScan(body).Request(out)) return std::nullopt;
  return out;
}

Result<TestsResultsRequest> ReadResultsTree(std::string_view body) {
  return ReadTree<TestsResultsRequest>(body);
}

}  // namespace internal

template <class T>
Result<T> DecodeRequest(std::string_view body) {
  if constexpr (std::is_same_v<T, TestsResultsRequest>) {
    if (auto scanned = internal::ScanResultsRequest(body)) return std::move(*scanned);
  }
  return ReadTree<T>(body);
}

template Result<TestsCollectedRequest> DecodeRequest(std::string_view);
template Result<TestsBatchRequest> DecodeRequest(std::string_view);
template Result<TestsResultsRequest> DecodeRequest(std::string_view);
template Result<TestsBatchResponse> DecodeRequest(std::string_view);
// The service's answers are read by the same rules.
template Result<QVDTestsCollectedResponse> DecodeRequest(std::string_view);
template Result<QVDNewBatchResponse> DecodeRequest(std::string_view);

}  // namespace zorv::ymr::coordinator
