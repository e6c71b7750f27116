#include "pkg/util/junit/junit.h"

#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/fmt.h"
#include "base/mem.h"
#include "base/parse.h"
#include "pkg/log/log.h"
#include "pkg/util/junit/trx.h"

namespace zorv::util::junit {
namespace xml = base::xml;

namespace {

constexpr std::string_view kFakeRootOpen = "<fake-root>";
constexpr std::string_view kFakeRootClose = "</fake-root>";
constexpr size_t kReserveTests = 4096;

struct rawProp {
  std::string Name;
  std::string Value;
};

int64_t durationMs(std::string_view text) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration(text)).count();
}

// Restores the decoder's text mode on every way out.
class TextModeScope {
 public:
  TextModeScope(xml::Decoder& d, xml::TextMode mode) : d_(d), saved_(d.text_mode()) {
    d.set_text_mode(mode);
  }
  ~TextModeScope() { d_.set_text_mode(saved_); }
  TextModeScope(const TextModeScope&) = delete;
  TextModeScope& operator=(const TextModeScope&) = delete;

 private:
  xml::Decoder& d_;
  xml::TextMode saved_;
};

// The character data of a child element, read into `out` in place of what it held.
base::Result<void> readChildText(xml::Decoder& d, std::string& out) {
  out.clear();
  ZORV_CHECK(d.ReadOwnText(out));
  // The decoder has already turned raw CRs into LFs, so only a text with a referenced CR
  // ("&#13;") has anything left to change.
  if (out.find('\r') != std::string::npos) out = normalizeXMLText(out);
  return {};
}

// Decodes the "testcase" element whose start token `start` was just read, up to its end,
// straight into the test: the attributes the conversion takes (the first of each name), all of
// them only with `withProperties`, and of the children the result and the output, a later child
// of a kind replacing an earlier one's.
// `t` is a new Test; the whole reading decodes into its place in the suite, so that a test,
// large and read by the hundred thousand, is never moved on its way there.
base::Result<void> decodeCase(xml::Decoder& d, const xml::Token& start, std::string_view suiteFile,
                              bool withProperties, Test& t) {
  // The first of each name, found in one pass over the attributes.
  const xml::Attr *name = nullptr, *classname = nullptr, *file = nullptr, *time = nullptr;
  for (const xml::Attr& a : start.attrs) {
    const std::string_view local = a.name.Local;
    const xml::Attr** slot = nullptr;
    if (local.size() == 4) {
      slot = local == "name" ? &name : local == "file" ? &file : local == "time" ? &time : nullptr;
    } else if (local == "classname") {
      slot = &classname;
    }
    if (slot != nullptr && *slot == nullptr) *slot = &a;
  }
  auto value = [](const xml::Attr* a) { return a ? a->value : std::string_view{}; };
  t.Name = value(name);
  t.Classname = value(classname);
  t.Filename = value(file).empty() ? suiteFile : value(file);
  t.DurationMs = durationMs(value(time));
  if (withProperties) t.Properties = Properties::FromAttrs(start.attrs);
  TextModeScope scope(d, xml::TextMode::discard);
  for (;;) {
    const xml::Token* tok = ZORV_TRY(d.Next());
    if (tok == nullptr || tok->kind == xml::Kind::end_element) break;
    if (tok->kind != xml::Kind::start_element) continue;
    const std::string_view local = tok->name.Local;
    if (local == "failure" || local == "error") {
      t.Result.Status = local == "failure" ? "failed" : "error";
      t.Result.Message = xml::AttrValue(*tok, "message");
      t.Result.Type = xml::AttrValue(*tok, "type");
      ZORV_CHECK(readChildText(d, t.Result.Desc));
    } else if (local == "skipped") {
      t.Result.Status = "skipped";
      t.Result.Message = xml::AttrValue(*tok, "message");
      ZORV_CHECK(readChildText(d, t.Result.Desc));
    } else if (local == "system-out") {
      ZORV_CHECK(readChildText(d, t.SystemOut));
    } else if (local == "system-err") {
      ZORV_CHECK(readChildText(d, t.SystemErr));
    } else {
      ZORV_CHECK(d.Skip());
    }
  }
  return {};
}

// A test to decode the next test case into, as new but for the room its texts had. Room of
// more than a MiB is given back: one test's huge output is not held for the rest of the file.
void resetTest(Test& t) {
  constexpr size_t kKeptRoom = size_t{1} << 20;
  for (std::string* text : {&t.Name, &t.Classname, &t.Filename, &t.Result.Message, &t.Result.Type,
                            &t.Result.Desc, &t.SystemOut, &t.SystemErr}) {
    if (text->capacity() > kKeptRoom) {
      std::string().swap(*text);
    } else {
      text->clear();
    }
  }
  t.DurationMs = 0;
  t.Result.Status.assign("passed");
  t.Properties.clear();
}

// The tests of `suites` to `fn` in the order of the whole reading.
base::Result<void> emitSuites(std::vector<Suite>& suites, const TestFunc& fn) {
  for (Suite& s : suites) {
    for (Test& t : s.Tests) ZORV_CHECK(fn(s.Name, t));
    ZORV_CHECK(emitSuites(s.Suites, fn));
  }
  return {};
}

// Decodes a "properties" element up to its end: its "property" children in order.
base::Result<std::vector<rawProp>> decodeRawProps(xml::Decoder& d) {
  std::vector<rawProp> props;
  TextModeScope scope(d, xml::TextMode::discard);
  for (;;) {
    const xml::Token* tok = ZORV_TRY(d.Next());
    if (tok == nullptr || tok->kind == xml::Kind::end_element) break;
    if (tok->kind != xml::Kind::start_element) continue;
    if (tok->name.Local == "property") {
      props.push_back(
          {std::string(xml::AttrValue(*tok, "name")), std::string(xml::AttrValue(*tok, "value"))});
    }
    ZORV_CHECK(d.Skip());
  }
  return props;
}

// Totals from the suite's own tests and the totals already computed for its nested suites.
void sumTotals(Suite& suite) {
  Totals t;
  t.Tests = static_cast<int64_t>(suite.Tests.size());
  for (const Test& test : suite.Tests) {
    t.DurationMs += test.DurationMs;
    const std::string& s = test.Result.Status;
    if (s == "passed") {
      ++t.Passed;
    } else if (s == "failed") {
      ++t.Failed;
    } else if (s == "skipped") {
      ++t.Skipped;
    } else if (s == "error") {
      ++t.Error;
    }
  }
  for (const Suite& inner : suite.Suites) {
    t.Tests += inner.Totals.Tests;
    t.Passed += inner.Totals.Passed;
    t.Skipped += inner.Totals.Skipped;
    t.Failed += inner.Totals.Failed;
    t.Error += inner.Totals.Error;
    t.DurationMs += inner.Totals.DurationMs;
  }
  suite.Totals = t;
}

// Decodes the "testsuite" element whose start token `start` was just read and converts it
// (convertRawSuite) in the same pass. Nested suites are kept on an explicit stack, so the
// depth of a crafted file costs heap, never the thread's stack.
//
// With `emit`, the tests go there instead, in the order of the whole reading: the suite's own
// tests as they are read, then (once it ends) those of its nested suites, which wait for it;
// the suite returned holds no tests.
base::Result<Suite> decodeSuite(xml::Decoder& d, const xml::Token& start,
                                std::string_view inheritedFile, const TestFunc* emit = nullptr,
                                base::mem::HugeHeap* heap = nullptr) {
  struct Frame {
    Suite suite;
    std::string file;
  };
  std::vector<Frame> stack;
  Test scratch;  // each top-level test case of an emitting reading, in turn
  auto open = [&](const xml::Token& tok, std::string_view inherited) {
    Frame f;
    f.suite.Name = xml::AttrValue(tok, "name");
    f.suite.Package = xml::AttrValue(tok, "package");
    f.suite.Properties = Properties::FromAttrs(tok.attrs);
    const std::string_view file = xml::AttrValue(tok, "file");
    f.file = file.empty() ? inherited : file;
    // The count a suite declares spares the growing list its moves; capped, since it is only
    // the file's word.
    if (!emit) {
      if (auto declared = base::ParseInt(xml::AttrValue(tok, "tests"), 10, 32);
          declared && *declared > 0) {
        f.suite.Tests.reserve(std::min<size_t>(static_cast<size_t>(*declared), kReserveTests));
      }
    }
    stack.push_back(std::move(f));
  };
  open(start, inheritedFile);
  TextModeScope scope(d, xml::TextMode::discard);
  for (;;) {
    const xml::Token* tok = ZORV_TRY(d.Next());
    if (tok == nullptr) return base::Fail("unexpected end of input inside a test suite");
    if (tok->kind == xml::Kind::end_element) {
      Frame done = std::move(stack.back());
      stack.pop_back();
      sumTotals(done.suite);
      if (stack.empty()) {
        if (emit) ZORV_CHECK(emitSuites(done.suite.Suites, *emit));
        return std::move(done.suite);
      }
      stack.back().suite.Suites.push_back(std::move(done.suite));
      continue;
    }
    if (tok->kind != xml::Kind::start_element) continue;
    const std::string_view local = tok->name.Local;
    Frame& top = stack.back();
    if (local == "testsuite") {
      open(*tok, std::string(top.file));
    } else if (local == "testcase") {
      if (emit && stack.size() == 1) {
        resetTest(scratch);
        ZORV_CHECK(decodeCase(d, *tok, top.file, false, scratch));
        ZORV_CHECK((*emit)(top.suite.Name, scratch));
      } else {
        // A failed test case fails the whole reading, so its place is not given back.
        ZORV_CHECK(decodeCase(d, *tok, top.file, !emit, top.suite.Tests.emplace_back()));
        if (heap) heap->Advise();
      }
    } else if (local == "properties") {
      const std::vector<rawProp> props = ZORV_TRY(decodeRawProps(d));
      top.suite.Properties.clear();
      for (const rawProp& p : props) top.suite.Properties.Set(p.Name, p.Value);
    } else if (local == "system-out" || local == "system-err") {
      const bool out = local == "system-out";
      ZORV_CHECK(readChildText(d, out ? top.suite.SystemOut : top.suite.SystemErr));
    } else {
      ZORV_CHECK(d.Skip());
    }
  }
}

// Whole reading of JUnit XML; with `emit`, the tests go there (see decodeSuite) and no suites
// are returned.
base::Result<std::vector<Suite>> parseStream(xml::Source& reader, std::string_view rootSuiteName,
                                             const TestFunc* emit = nullptr) {
  xml::WrappedSource wrapped(std::string(kFakeRootOpen), reader, std::string(kFakeRootClose));
  xml::Decoder d(wrapped);
  d.set_text_mode(xml::TextMode::discard);
  std::vector<Suite> suites;
  std::string inherited;
  // The whole reading keeps every test: held in small pages, each page it fills costs a fault.
  std::optional<base::mem::HugeHeap> heap;
  if (!emit) heap.emplace();
  for (;;) {
    const xml::Token* tok = ZORV_TRY(d.Next());
    if (tok == nullptr) return suites;
    if (tok->kind != xml::Kind::start_element || tok->name.Local != "testsuite") continue;
    const std::string file(xml::AttrValue(*tok, "file"));
    Suite s = ZORV_TRY(decodeSuite(d, *tok, inherited, emit, heap ? &*heap : nullptr));
    const bool isRoot = s.Name == rootSuiteName;
    if (!emit) suites.push_back(std::move(s));
    if (isRoot) inherited = file;
  }
}

// The TRX road: the tree is converted on a producer thread and handed over suite by suite.
base::Result<std::vector<Suite>> readTrx(xml::Source& reader, std::string_view rootSuiteName) {
  const std::vector<xmlNode> tree = ZORV_TRY(parseTrx(reader));
  base::sync::Channel<Suite> queue(0);
  bool finished = false;
  const std::string root(rootSuiteName);
  auto producer = SafeGo("junit_parser_trx", [&] {
    struct CloseOnExit {
      base::sync::Channel<Suite>& q;
      ~CloseOnExit() { q.Close(); }
    } closer{queue};
    findSuites(tree, queue, "", root);
    finished = true;
  });
  if (!producer) return base::Fail(std::move(producer).error());
  std::vector<Suite> suites;
  while (auto s = queue.Receive()) suites.push_back(std::move(*s));
  producer->Join();
  if (!finished)
    return base::Fail("failed to convert TRX report: the converter stopped unexpectedly");
  return suites;
}

bool isTrxPath(std::string_view path) { return path.ends_with(".trx"); }

// Seconds as float seconds: only values whose nanoseconds fit a duration are taken; the rest
// read as unknown.
std::chrono::nanoseconds secondsToDuration(double seconds) {
  const double us = seconds * 1e6;
  if (!std::isfinite(us) || us >= 9223372036854775808.0 || us < -9223372036854775808.0) {
    return std::chrono::nanoseconds(0);
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(us), int64_t{1000}, &ns)) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::nanoseconds(ns);
}

// The usual time text, digits with at most one point and at most 15 digits in all, read without
// the general parser. The digits make an integer that a double holds exactly, and a power of ten
// up to 1e22 is exact too, so their quotient is the correctly rounded value the general parser
// gives. Anything else is left to it.
std::optional<double> plainSeconds(std::string_view text) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  uint64_t digits = 0;
  int count = 0, fraction = 0;
  bool point = false;
  for (const char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      if (++count > 15) return std::nullopt;
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      if (point) ++fraction;
    } else {
      return std::nullopt;
    }
  }
  if (count == 0) return std::nullopt;
  return static_cast<double>(digits) / kPow10[fraction];
}

std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> names(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; names && i < n; ++i) {
    out += names.get()[i];
    out += '\n';
  }
  return out;
}

}  // namespace

std::chrono::nanoseconds duration(std::string_view text) {
  std::string without_commas;
  std::string_view t = text;
  if (text.find(',') != std::string_view::npos) {
    without_commas.reserve(text.size());
    for (char c : text) {
      if (c != ',') without_commas += c;
    }
    t = without_commas;
  }
  if (auto f = plainSeconds(t)) return secondsToDuration(*f);
  if (auto f = base::ParseFloat(t)) return secondsToDuration(*f);
  if (auto d = base::ParseDuration(t)) return *d;
  return std::chrono::nanoseconds(0);
}

std::string normalizeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

void Aggregate(Suite& suite) {
  for (Suite& inner : suite.Suites) Aggregate(inner);
  sumTotals(suite);
}

base::Result<std::vector<Suite>> IngestReader(xml::Source& reader, std::string_view rootSuiteName,
                                              Format format) {
  if (format == Format::trx) return readTrx(reader, rootSuiteName);
  return parseStream(reader, rootSuiteName);
}

base::Result<std::vector<Suite>> IngestFile(const std::string& path,
                                            std::string_view rootSuiteName) {
  auto file = ZORV_TRY(xml::FileSource::Open(path));
  return IngestReader(*file, rootSuiteName, isTrxPath(path) ? Format::trx : Format::junit);
}

base::Result<void> IngestStream(xml::Source& reader, std::string_view rootSuiteName,
                                const EventFunc& fn) {
  struct suiteFrame {
    std::string name;
    std::string parentFilename;
  };
  xml::WrappedSource wrapped(std::string(kFakeRootOpen), reader, std::string(kFakeRootClose));
  xml::Decoder d(wrapped);
  d.set_text_mode(xml::TextMode::discard);
  std::vector<suiteFrame> stack(1);  // the bottom entry stands for "no suite open"
  std::string savedRootFile;
  for (;;) {
    const xml::Token* tok = ZORV_TRY(d.Next());
    if (tok == nullptr) return {};
    if (tok->kind == xml::Kind::start_element) {
      if (tok->name.Local == "testsuite") {
        suiteFrame f;
        f.name = xml::AttrValue(*tok, "name");
        const std::string_view file = xml::AttrValue(*tok, "file");
        if (!file.empty()) {
          f.parentFilename = file;
        } else if (stack.size() == 1) {
          f.parentFilename = savedRootFile;
        } else {
          f.parentFilename = stack.back().parentFilename;
        }
        stack.push_back(std::move(f));
      } else if (tok->name.Local == "testcase") {
        const suiteFrame& top = stack.back();
        Test t;
        ZORV_CHECK(decodeCase(d, *tok, top.parentFilename, false, t));
        ZORV_CHECK(fn(TestEvent{top.name, std::move(t)}));
      }
    } else if (tok->kind == xml::Kind::end_element && tok->name.Local == "testsuite" &&
               stack.size() > 1) {
      if (stack.size() == 2 && stack.back().name == rootSuiteName) {
        savedRootFile = stack.back().parentFilename;
      }
      stack.pop_back();
    }
  }
}

base::Result<void> IngestFileStream(const std::string& path, std::string_view rootSuiteName,
                                    const EventFunc& fn) {
  if (isTrxPath(path)) {
    const std::vector<Suite> suites = ZORV_TRY(IngestFile(path, rootSuiteName));
    return walkSuitesEmitting(suites, fn);
  }
  auto file = ZORV_TRY(xml::FileSource::Open(path));
  return IngestStream(*file, rootSuiteName, fn);
}

base::Result<void> IngestFileInOrder(const std::string& path, std::string_view rootSuiteName,
                                     const TestFunc& fn) {
  if (isTrxPath(path)) {
    std::vector<Suite> suites = ZORV_TRY(IngestFile(path, rootSuiteName));
    return emitSuites(suites, fn);
  }
  auto file = ZORV_TRY(xml::FileSource::Open(path));
  ZORV_CHECK(parseStream(*file, rootSuiteName, &fn));
  return {};
}

base::Result<base::sync::Thread> SafeGo(std::string name, std::function<void()> fn) {
  // The reporter runs on the failing thread, so the stack it prints is that thread's.
  return base::sync::Thread::Start(std::move(name), std::move(fn),
                                   [](std::string_view thread, std::string_view what) {
                                     log::Errorf(
                                         "Goroutine panic recovered: goroutine=%s, panic=%v, "
                                         "stack=%s",
                                         thread, what, stackTrace());
                                   });
}

}  // namespace zorv::util::junit
