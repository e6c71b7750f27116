/*
 * Decides which custom rule group, if any, matches a failed step, and reports it as one JSON line.
 * Evaluate gets the rules through the cache. evaluateRules then collects each distinct log
 * condition of the enabled groups, scans stdout and stderr under a deadline, and stores true or
 * false for each condition key. Group expressions are evaluated against that map and the step's
 * ids and exit code, and the first matching group supplies category, subcategory and message.
 * Within a scan, Pending sorts conditions by how they test a line, PatternGroup runs many patterns
 * per line through an RE2::Set, and LineReader supplies the lines.
 */
#include "pkg/errors/evaluate.h"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "base/fmt.h"
#include "base/json_fields.h"
#include "base/out.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/sync.h"
#include "pkg/errors/cache.h"
#include "pkg/errors/evaluate_internal.h"

namespace zorv::errors {
namespace internal {
namespace {

// Compile failures are reported through ok() and error(), so RE2's own logging is turned off.
RE2::Options RegexOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Reads a log line by line with the line rules of the scan: "\n" ends a line, a "\r" before it
// is dropped, a last line without "\n" counts, and a line of kMaxLineBytes or more ends the
// reading. A pipe or other stream is read under the deadline, so that a writer that stalls
// cannot hold the command past it.
class LineReader {
 public:
  enum class Status { line, end, timeout };

  // The buffer holds a partial line shorter than kMaxLineBytes plus one chunk, so after Fill moves
  // that partial line to the front there is always room to read.
  LineReader(int fd, bool stream, Clock::time_point deadline)
      : fd_(fd), stream_(stream), deadline_(deadline), buf_(kMaxLineBytes + kChunk) {}

  // scan_ marks how far the current partial line has been searched for '\n', so bytes are not
  // searched twice after a Fill.
  Status Next(std::string_view& line) {
    while (true) {
      if (const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        // A line of kMaxLineBytes or more, counted before any '\r' is dropped, ends the whole log
        // rather than being cut.
        if (at - start_ >= kMaxLineBytes) return Status::end;
        line = Take(at);
        start_ = scan_ = at + 1;
        return Status::line;
      }
      scan_ = end_;
      // No newline yet and already too long: the same rule applies before more is read.
      if (end_ - start_ >= kMaxLineBytes) return Status::end;
      if (eof_) {
        // At end of input with nothing left, reading is over; otherwise the unterminated tail is
        // the last line.
        if (end_ == start_) return Status::end;
        line = Take(end_);
        start_ = scan_ = end_;
        return Status::line;
      }
      if (const Status s = Fill(); s != Status::line) return s;
    }
  }

 private:
  static constexpr size_t kChunk = 1u << 20;

  // The view points into buf_ and is valid only until the next Fill moves or overwrites the
  // buffer.
  std::string_view Take(size_t stop) const {
    std::string_view l(buf_.data() + start_, stop - start_);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }

  // Reads more after moving the partial line to the front; `line` means "read something".
  Status Fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    while (true) {
      if (stream_) {
        const Clock::time_point now = Clock::now();
        if (now > deadline_) return Status::timeout;
        // The wait is rounded up to whole milliseconds and clamped to 1..1000. poll therefore
        // overshoots the deadline by at most the rounding, and the deadline is checked again at
        // least every second.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
        pollfd p{fd_, POLLIN, 0};
        const int ready =
            ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 1, 1000)));
        // A poll failure other than EINTR ends the log; a timeout or EINTR loops back to check the
        // deadline.
        if (ready < 0 && errno != EINTR) {
          eof_ = true;
          return Status::line;
        }
        if (ready <= 0) continue;
      }
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      // EINTR and EAGAIN retry the loop; for a stream the retry goes through poll and the deadline
      // again.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read failure ends the log as its end would.
      if (n <= 0) {
        eof_ = true;
        return Status::line;
      }
      end_ += static_cast<size_t>(n);
      return Status::line;
    }
  }

  int fd_;
  bool stream_;
  Clock::time_point deadline_;
  std::vector<char> buf_;
  size_t start_ = 0, scan_ = 0, end_ = 0;
  bool eof_ = false;
};

// True for operands that a matching line decides as true. isNot and doesNotMatch start true, and a
// matching line turns them false.
bool DecidedResult(const std::string& operand) {
  return operand != "isNot" && operand != "doesNotMatch";
}

// Pending conditions that a line hits when one of their patterns matches it, matched together
// through one automaton; should the set not build or run out of memory, each is tried alone.
class PatternGroup {
 public:
  using Single = bool (*)(const LogCondition&, std::string_view);

  PatternGroup(const std::vector<LogCondition>& conds, bool literal, Single single)
      : conds_(conds), literal_(literal), single_(single) {}

  void Add(size_t cond) { pending_.push_back(cond); }
  bool Empty() const { return pending_.empty(); }

  // Calls decide(cond) for each pending condition whose pattern matches `text`, and drops it.
  template <class Decide>
  void Match(std::string_view text, Decide decide) {
    // The set is used only while two or more conditions are pending and it keeps working;
    // otherwise each condition is tried alone below.
    if (pending_.size() >= 2 && usable_) {
      // Decided conditions leave pending_, so the set is rebuilt from the remaining ones before
      // its next use.
      if (stale_) Build();
      if (usable_) {
        hits_.clear();
        RE2::Set::ErrorInfo info{};
        if (set_->Match(text, &hits_, &info)) {
          // Set indices are positions in members_, which map back to condition indices.
          for (int h : hits_) decide(members_[static_cast<size_t>(h)]);
          // Every hit is removed from pending_, so no condition is decided twice.
          std::erase_if(pending_, [&](size_t i) {
            return std::find(hits_.begin(), hits_.end(), IndexOf(i)) != hits_.end();
          });
          stale_ = true;
          return;
        }
        // Match returned false without an error: no pattern hits this text, and nothing changes.
        if (info.kind == RE2::Set::kNoError) return;  // nothing matches this text
        // Any other error disables the set for the rest of the scan; this text is then tried
        // condition by condition.
        usable_ = false;
      }
    }
    for (size_t k = 0; k < pending_.size();) {
      if (single_(conds_[pending_[k]], text)) {
        decide(pending_[k]);
        // Swap-remove: the order does not matter, and k is not advanced, so the moved element is
        // tested next.
        pending_[k] = pending_.back();
        pending_.pop_back();
        stale_ = true;
      } else {
        ++k;
      }
    }
  }

 private:
  // Only called for conditions built into the current set; for any other it returns
  // members_.size(), which matches no hit.
  int IndexOf(size_t cond) const {
    const auto it = std::find(members_.begin(), members_.end(), cond);
    return static_cast<int>(it - members_.begin());
  }

  void Build() {
    stale_ = false;
    set_ = std::make_unique<RE2::Set>(RegexOptions(), RE2::UNANCHORED);
    members_.clear();
    for (size_t i : pending_) {
      const LogCondition& c = conds_[i];
      // Lower-cased literals are escaped, so `a.b` matches only the text `a.b`; regex conditions
      // go in as written.
      const std::string pattern = literal_ ? RE2::QuoteMeta(c.valueLower) : c.value;
      // One pattern that fails to parse makes the whole set unusable, and every condition falls
      // back to its single test.
      if (set_->Add(pattern, nullptr) < 0) {
        usable_ = false;
        return;
      }
      members_.push_back(i);
    }
    usable_ = set_->Compile();
  }

  const std::vector<LogCondition>& conds_;
  const bool literal_;
  const Single single_;
  std::vector<size_t> pending_;
  std::unique_ptr<RE2::Set> set_;
  std::vector<size_t> members_;  // condition index of each set pattern
  std::vector<int> hits_;
  bool stale_ = true;
  bool usable_ = true;
};

// The single test for regex conditions; Pending adds only conditions whose regex compiled, so
// *c.regex is set.
bool RegexHits(const LogCondition& c, std::string_view line) {
  return RE2::PartialMatch(line, *c.regex);
}

// The single test for contains and doesNotMatch; `lowered` is the line already lower-cased by
// Pending::Line.
bool ContainsHits(const LogCondition& c, std::string_view lowered) {
  return std::string_view(lowered).find(c.valueLower) != std::string_view::npos;
}

// The pending conditions of one scan, grouped by how a line is tested against them, so that a
// line costs one comparison per exact value, one pass of the regex set and, after a single
// lower-casing, one pass of the set of lower-cased texts.
class Pending {
 public:
  explicit Pending(const std::vector<LogCondition>& conditions)
      : conds_(conditions),
        regex_(conditions, false, RegexHits),
        lower_(conditions, true, ContainsHits) {
    // Each condition starts at the value it keeps if no line decides it: false for is, regex and
    // contains, true for isNot and doesNotMatch.
    result_.resize(conditions.size());
    for (size_t i = 0; i < conditions.size(); ++i) {
      const LogCondition& c = conditions[i];
      result_[i] = !DecidedResult(c.operand);
      // A condition with any other operand joins no group and keeps its initial false.
      if (c.operand == "is" || c.operand == "isNot") {
        exact_.push_back(i);
      } else if (c.operand == "regex") {
        if (c.regex) regex_.Add(i);  // an unusable pattern stays false, decided at once
      } else if (c.operand == "contains" || c.operand == "doesNotMatch") {
        lower_.Add(i);
      }
    }
  }

  bool Empty() const { return exact_.empty() && regex_.Empty() && lower_.Empty(); }

  void Line(std::string_view line) {
    // Only the first kMatchBytes of a line are tested.
    if (line.size() > kMatchBytes) line = line.substr(0, kMatchBytes);
    // `decide` sets the condition's final value; the group that calls it removes the index from
    // its pending list.
    const auto decide = [this](size_t i) { result_[i] = DecidedResult(conds_[i].operand); };
    for (size_t k = 0; k < exact_.size();) {
      // is and isNot compare the whole (cut) line, case-sensitively; for isNot, a line equal to
      // the value turns the result false.
      if (line == conds_[exact_[k]].value) {
        decide(exact_[k]);
        exact_[k] = exact_.back();
        exact_.pop_back();
      } else {
        ++k;
      }
    }
    if (!regex_.Empty()) regex_.Match(line, decide);
    if (!lower_.Empty()) {
      // Lower-cased once per line into a reused buffer, and only while some contains or
      // doesNotMatch condition is still pending.
      base::ToLowerInto(line, lowered_);
      lower_.Match(lowered_, decide);
    }
  }

  // Writes every condition, decided or not, under its cache key.
  void Store(ConditionResults& results) const {
    for (size_t i = 0; i < conds_.size(); ++i) results[conds_[i].cacheKey] = result_[i];
  }

 private:
  const std::vector<LogCondition>& conds_;
  std::vector<bool> result_;
  std::vector<size_t> exact_;
  PatternGroup regex_, lower_;
  std::string lowered_;
};

}  // namespace

// Used when a log cannot be opened: the empty string is tested in place of its content. For
// example, contains "" is true, contains "x" is false, and doesNotMatch "x" is true.
base::Result<bool> evaluateEmptyContent(const std::string& operand, const std::string& value) {
  if (operand == "is") return value.empty();
  if (operand == "isNot") return !value.empty();
  if (operand == "regex") {
    const RE2 re(value, RegexOptions());
    if (!re.ok())
      return base::Fail(base::Errorf("invalid regex pattern: %w", base::Error(re.error())));
    return RE2::PartialMatch("", re);
  }
  if (operand == "contains") return value.empty();
  if (operand == "doesNotMatch") return !value.empty();
  return base::Fail(base::Errorf("unknown operand: %s", operand));
}

bool scanFileForConditions(Clock::time_point deadline, const std::string& path,
                           const std::vector<LogCondition>& conditions, ConditionResults& results) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. An empty path is
  // treated like a log that cannot be opened.
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    for (const LogCondition& c : conditions) {
      auto r = evaluateEmptyContent(c.operand, c.value);
      // An error from evaluateEmptyContent, such as an invalid pattern, stores false.
      results[c.cacheKey] = r && *r;
    }
    return true;
  }
  const base::UniqueFd closer(fd);
  struct stat st {};
  // If fstat fails, the conditions get no result at all; evaluateLeafFromCache reads a missing key
  // as false.
  if (::fstat(fd, &st) != 0) return true;
  const bool stream = !S_ISREG(st.st_mode);
  bool skip_first = false;
  // Only the last kTailBytes of a large regular file are scanned; streams are read whole, up to
  // the deadline.
  if (!stream && st.st_size > kTailBytes) {
    if (::lseek(fd, st.st_size - kTailBytes, SEEK_SET) < 0) return true;
    // The seek usually lands inside a line, so that first partial line is read and dropped.
    skip_first = true;
  }

  Pending pending(conditions);
  LineReader reader(fd, stream, deadline);
  std::string_view line;
  // Nothing needs skipping when no condition is pending.
  if (skip_first && !pending.Empty()) {
    const auto s = reader.Next(line);
    // A timeout returns without storing, which leaves all of this log's conditions out of results.
    if (s == LineReader::Status::timeout) return false;
    if (s == LineReader::Status::end) {
      pending.Store(results);
      return true;
    }
  }
  // The loop ends as soon as every condition is decided, without reading the rest of the log.
  for (int64_t n = 0; !pending.Empty(); ++n) {
    // Checked on the first line and then every kDeadlineEveryLines lines; a stream's reads also
    // check the deadline in Fill.
    if (n % kDeadlineEveryLines == 0 && Clock::now() > deadline) return false;
    const auto s = reader.Next(line);
    if (s == LineReader::Status::timeout) return false;
    if (s == LineReader::Status::end) break;
    pending.Line(line);
  }
  pending.Store(results);
  return true;
}

namespace {

// Walks the expression. Nodes with an empty key are groups and are descended into, and leaves on
// other fields are skipped. A stdout leaf with operand contains and value Foo gets the key
// standardOutput:contains:Foo and the valueLower foo.
void Collect(const ConditionExpression* e, std::vector<LogCondition>& out_list,
             std::vector<LogCondition>& err_list, std::unordered_set<std::string>& out_seen,
             std::unordered_set<std::string>& err_seen) {
  if (!e) return;
  if (e->key.empty()) {
    for (const auto& c : e->conditions) Collect(c.get(), out_list, err_list, out_seen, err_seen);
    return;
  }
  const bool is_out = e->key == "standardOutput";
  if (!is_out && e->key != "standardErrorOutput") return;
  // A non-string value makes no condition; evaluateLeafFromCache reports that leaf as an error
  // instead.
  if (!e->value || e->value->kind != YamlValue::Kind::string) return;
  LogCondition c;
  c.operand = e->operand;
  c.value = e->value->string;
  c.cacheKey = e->key + ":" + e->operand + ":" + c.value;
  auto& seen = is_out ? out_seen : err_seen;
  // The same key from another leaf or group is scanned only once. The key text is what
  // evaluateLeafFromCache rebuilds to look up the result.
  if (!seen.insert(c.cacheKey).second) return;
  // An over-long or invalid pattern leaves regex null, so Pending never tests it and it stays
  // false.
  if (c.operand == "regex" && c.value.size() <= kMaxRegexLength) {
    auto re = std::make_shared<const RE2>(c.value, RegexOptions());
    if (re->ok()) c.regex = std::move(re);
  }
  if (c.operand == "contains" || c.operand == "doesNotMatch") c.valueLower = base::ToLower(c.value);
  (is_out ? out_list : err_list).push_back(std::move(c));
}

}  // namespace

void collectLogConditions(const ConditionExpression* expression,
                          std::vector<LogCondition>& stdout_list,
                          std::vector<LogCondition>& stderr_list) {
  std::unordered_set<std::string> out_seen, err_seen;
  // Seeds the seen sets from the lists, so calls for successive groups add only keys not yet
  // collected.
  for (const auto& c : stdout_list) out_seen.insert(c.cacheKey);
  for (const auto& c : stderr_list) err_seen.insert(c.cacheKey);
  Collect(expression, stdout_list, stderr_list, out_seen, err_seen);
}

}  // namespace internal

namespace {

using internal::ConditionResults;
using internal::LogCondition;

// Scans both logs, at the same time when both have conditions. False when the deadline passed.
bool scanLogFiles(Clock::time_point deadline, const StepContext& step,
                  const std::vector<LogCondition>& out_conds,
                  const std::vector<LogCondition>& err_conds, ConditionResults& results) {
  if (!out_conds.empty() && !err_conds.empty()) {
    // Each scan fills its own map: they decide disjoint keys and merge once both have ended.
    ConditionResults err_results;
    bool err_ok = true;
    // The stderr scan runs on its own thread; err_ok and err_results are read only after Join.
    auto thread = base::sync::Thread::Start("errors-stderr", [&] {
      err_ok = internal::scanFileForConditions(deadline, step.StderrPath, err_conds, err_results);
    });
    bool out_ok = internal::scanFileForConditions(deadline, step.StdoutPath, out_conds, results);
    if (thread) {
      thread->Join();
    } else {
      // If the thread could not start, the stderr scan runs here after the stdout scan.
      err_ok = internal::scanFileForConditions(deadline, step.StderrPath, err_conds, err_results);
    }
    results.merge(err_results);
    return out_ok && err_ok;
  }
  if (!out_conds.empty()) {
    return internal::scanFileForConditions(deadline, step.StdoutPath, out_conds, results);
  }
  if (!err_conds.empty()) {
    return internal::scanFileForConditions(deadline, step.StderrPath, err_conds, results);
  }
  return true;
}

// Strictly after the deadline; reaching it exactly does not count.
bool Passed(Clock::time_point deadline) { return Clock::now() > deadline; }

// String fields compare case-sensitively for is and isNot and case-insensitively for contains and
// doesNotMatch. A regex is compiled anew on each call and may match anywhere in the text.
base::Result<bool> evaluateStringCondition(const std::string& operand, const std::string& actual,
                                           const YamlValue& value) {
  if (value.kind != YamlValue::Kind::string) {
    return base::Fail(base::Errorf("rule value must be string, got %s", value.TypeName()));
  }
  const std::string& v = value.string;
  if (operand == "is") return actual == v;
  if (operand == "isNot") return actual != v;
  if (operand == "contains" || operand == "doesNotMatch") {
    const bool has = base::ToLower(actual).find(base::ToLower(v)) != std::string::npos;
    return operand == "contains" ? has : !has;
  }
  if (operand == "regex") {
    if (v.size() > kMaxRegexLength) return base::Fail("regex pattern length exceeds maximum");
    const RE2 re(v, internal::RegexOptions());
    if (!re.ok()) {
      return base::Fail(base::Errorf("invalid regex pattern: %w", base::Error(re.error())));
    }
    return RE2::PartialMatch(actual, re);
  }
  return base::Fail(base::Errorf("unknown operand: %s", operand));
}

base::Result<bool> evaluateIntCondition(const std::string& operand, int64_t exit_code,
                                        const YamlValue& value) {
  // A rule value that no exit code can equal: beyond the integer range, or not a number at all.
  bool unreachable = false;
  int64_t want = 0;
  switch (value.kind) {
    case YamlValue::Kind::integer:
      want = value.integer;
      break;
    case YamlValue::Kind::unsigned_integer:
      // Values above INT64_MAX cannot equal any exit code: is gives false and isNot gives true.
      unreachable =
          value.unsigned_integer > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      want = unreachable ? 0 : static_cast<int64_t>(value.unsigned_integer);
      break;
    case YamlValue::Kind::floating: {
      // Fractions are cut toward zero, so 1.9 compares as 1 and -1.9 as -1.
      const double t = std::trunc(value.floating);
      // [-2^63, 2^63): the range in which the cut toward zero is defined.
      if (!std::isfinite(t) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
        return false;  // never matches, whatever the operand
      }
      want = static_cast<int64_t>(t);
      break;
    }
    default:
      return base::Fail(
          base::Errorf("rule value must be numeric for errorCode, got %s", value.TypeName()));
  }
  if (operand == "is") return !unreachable && exit_code == want;
  if (operand == "isNot") return unreachable || exit_code != want;
  // regex falls through to the unknown-operand error below, like any other name.
  if (operand == "contains" || operand == "doesNotMatch") {
    return base::Fail(base::Errorf("operand '%s' is not supported for errorCode", operand));
  }
  return base::Fail(base::Errorf("unknown operand: %s", operand));
}

base::Result<bool> evaluateLeafFromCache(const ConditionExpression& e, const StepContext& step,
                                         const ConditionResults& cache) {
  static const YamlValue kNil;
  // A leaf without a value is checked as a null node, which fails the kind checks below.
  const YamlValue& value = e.value ? *e.value : kNil;
  if (e.key == "standardOutput" || e.key == "standardErrorOutput") {
    if (value.kind != YamlValue::Kind::string) {
      return base::Fail(base::Errorf("rule value must be string for field '%s', got %s", e.key,
                                     value.TypeName()));
    }
    // Log leaves are only looked up; a key the scan never stored, as after a failed fstat, reads
    // as false.
    const auto it = cache.find(e.key + ":" + e.operand + ":" + value.string);
    return it != cache.end() && it->second;
  }
  if (e.key == "stepId") return evaluateStringCondition(e.operand, step.StepID, value);
  if (e.key == "stageId") return evaluateStringCondition(e.operand, step.StageID, value);
  if (e.key == "pipelineId") return evaluateStringCondition(e.operand, step.PipelineID, value);
  if (e.key == "errorCode") return evaluateIntCondition(e.operand, step.ExitCode, value);
  return base::Fail(base::Errorf("unknown field key: %s", e.key));
}

base::Result<bool> evaluateExpressionFromCache(Clock::time_point deadline,
                                               const ConditionExpression* e,
                                               const StepContext& step,
                                               const ConditionResults& cache, int depth) {
  // Checked at every node, so a large tree stops soon after the deadline passes.
  if (Passed(deadline)) return base::Fail(base::Errorf("evaluation timed out at depth %d", depth));
  if (depth > kMaxConditionDepth) {
    return base::Fail(
        base::Errorf("condition depth %d exceeds maximum %d", depth, kMaxConditionDepth));
  }
  if (!e) return base::Fail("condition expression is nil");
  // A node with a key is a leaf, even if it also has an operator or children.
  if (!e->key.empty()) return evaluateLeafFromCache(*e, step, cache);
  if (!e->operator_.empty() && !e->conditions.empty()) {
    if (e->operator_ == "OR") {
      for (const auto& c : e->conditions) {
        auto r = evaluateExpressionFromCache(deadline, c.get(), step, cache, depth + 1);
        // An OR child that fails counts as not matching and the next child is tried. The OR itself
        // fails only through the checks above or an unknown operator.
        if (r && *r) return true;
      }
      return false;
    }
    if (e->operator_ == "AND") {
      for (size_t i = 0; i < e->conditions.size(); ++i) {
        auto r =
            evaluateExpressionFromCache(deadline, e->conditions[i].get(), step, cache, depth + 1);
        // An AND stops at the first failing child and reports its index; a false child ends the
        // AND with false.
        if (!r) return base::Fail(base::Errorf("AND condition index %d: %w", i, r.error()));
        if (!*r) return false;
      }
      return true;
    }
    return base::Fail(base::Errorf("unknown operator: %s", e->operator_));
  }
  // A group node needs both an operator and at least one child.
  return base::Fail("invalid expression");
}

void Output(const EvaluationResult& result) {
  auto line = base::json::TryEncode(result);
  if (!line) {
    // If encoding fails, a line of the same shape is still written, carrying the encoder's
    // message.
    base::out::Write(base::out::Stream::out,
                     base::Sprintf("{\"matched\":false,\"error\":\"failed to marshal result: %s\"}",
                                   line.error().message()));
    return;
  }
  base::out::Write(base::out::Stream::out, *line);
}

}  // namespace

namespace {

using base::json::Member;
using base::json::Omit;

// matched is always written; the other members are marked Omit::empty and left out when empty.
constexpr base::json::Fields kEvaluationResultFields{
    "errors.EvaluationResult",
    Member("matched", &EvaluationResult::matched),
    Member("category", &EvaluationResult::category, Omit::empty),
    Member("subcategory", &EvaluationResult::subcategory, Omit::empty),
    Member("message", &EvaluationResult::message, Omit::empty),
    Member("matched_rule", &EvaluationResult::matched_rule, Omit::empty),
    Member("source", &EvaluationResult::source, Omit::empty),
    Member("rule_count", &EvaluationResult::rule_count, Omit::empty),
    Member("timed_out", &EvaluationResult::timed_out, Omit::empty),
    Member("error", &EvaluationResult::error, Omit::empty)};

}  // namespace

ZORV_JSON_WRITE_FIELDS(EvaluationResult, kEvaluationResultFields)

base::Result<std::optional<ErrorCategorization>> evaluateRules(Clock::time_point deadline,
                                                               const ErrorRulesConfig* config,
                                                               const StepContext& step) {
  if (!config) return base::Fail("rules config is nil");
  // Only the first kMaxRuleGroups groups are collected and evaluated; later ones are ignored.
  const size_t count = std::min(config->ruleGroups.size(), kMaxRuleGroups);
  std::vector<LogCondition> out_conds, err_conds;
  for (size_t i = 0; i < count; ++i) {
    const RuleGroup& g = config->ruleGroups[i];
    // Conditions come only from enabled groups, so a log used only by disabled groups is never
    // scanned.
    if (g.Enabled())
      internal::collectLogConditions(g.conditionExpression.get(), out_conds, err_conds);
  }
  ConditionResults cache;
  // A scan cut short by the deadline leaves its conditions undecided: no group may be judged
  // on them.
  if (!scanLogFiles(deadline, step, out_conds, err_conds, cache)) {
    return base::Fail(base::Error("evaluation timed out", base::ErrorKind::deadline));
  }
  // Groups are tried in file order, and the first match wins.
  for (size_t i = 0; i < count; ++i) {
    if (Passed(deadline)) {
      return base::Fail(base::Error("evaluation timed out", base::ErrorKind::deadline));
    }
    const RuleGroup& g = config->ruleGroups[i];
    if (!g.Enabled()) continue;
    auto matched =
        evaluateExpressionFromCache(deadline, g.conditionExpression.get(), step, cache, 0);
    // A group whose expression fails to evaluate is skipped, like one that does not match.
    if (!matched || !*matched) continue;
    ErrorCategorization c;
    c.MatchedRule = g.name;
    c.Source = "custom";
    for (const Action& a : g.actions) {
      // An action type may repeat, and the last one of each type wins.
      if (a.type == "setErrorCategory") c.Category = a.value;
      if (a.type == "setErrorSubcategory") c.Subcategory = a.value;
      if (a.type == "setErrorMessage") c.Message = a.value;
    }
    return c;
  }
  return std::nullopt;
}

EvaluationResult Evaluate(const std::string& yaml_path, const std::string& cache_dir,
                          const StepContext& step) {
  EvaluationResult result;
  auto rules = GetOrParseRules(yaml_path, cache_dir);
  if (!rules) {
    result.error = rules.error().message();
    return result;
  }
  // No rules at all yields the empty result: matched is false and there is no error.
  if (!*rules) return result;
  const ErrorRulesConfig& config = **rules;
  // Counts every group, including disabled ones and those past kMaxRuleGroups.
  result.rule_count = static_cast<int64_t>(config.ruleGroups.size());
  // The deadline starts after loading, so time spent parsing does not count against it.
  const Clock::time_point deadline = Clock::now() + kEvaluationTimeout;
  auto match = evaluateRules(deadline, &config, step);
  if (!match) {
    // Other failures, such as a nil config, give an unmatched result with no error text.
    result.timed_out = Passed(deadline) || match.error().Is(base::ErrorKind::deadline);
    return result;
  }
  if (*match) {
    result.matched = true;
    // Category and subcategory are reported in upper case; message and rule name are reported as
    // written.
    result.category = base::ToUpper((*match)->Category);
    result.subcategory = base::ToUpper((*match)->Subcategory);
    result.message = (*match)->Message;
    result.matched_rule = (*match)->MatchedRule;
    result.source = (*match)->Source;
  }
  return result;
}

void PrintEvaluation(const EvaluationResult& result) { Output(result); }

}  // namespace zorv::errors
