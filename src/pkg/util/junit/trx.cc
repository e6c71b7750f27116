/*
 * Reads a TRX report into the node tree a JUnit report gives, so one conversion serves both
 * formats. parseTrx walks the decoder's tokens and turns each UnitTestResult into a "testcase"
 * node of a single "testsuite" named "MSTestSuite". A later UnitTest with the same id fills in
 * "classname", Times sets the suite's "time", and the counts are written at the end. ingestSuite
 * and ingestTestcase turn such trees into Suite and Test, passing the "file" attribute down.
 * findSuites sends each testsuite to a channel, and walkSuitesEmitting hands a finished tree to a
 * callback test by test.
 */
#include "pkg/util/junit/trx.h"

#include <unordered_map>

#include "base/parse.h"
#include "base/time.h"

namespace zorv::util::junit {
namespace xml = base::xml;

namespace {

// The raw texts of one UnitTestResult. Duration is converted by trxSeconds only when the node is
// built.
struct unitTestResult {
  std::string Message;     // Output > ErrorInfo > Message
  std::string StackTrace;  // Output > ErrorInfo > StackTrace
  std::string Outcome;
  std::string TestID;
  std::string TestName;
  std::string EndTime;
  std::string StartTime;
  std::string Duration;
};

struct testMethod {
  std::string ClassName;
};

// Only the id and the className of a UnitTest's TestMethod are kept. The id is matched against the
// TestID of results already read.
struct unitTest {
  std::string ID;
  testMethod Method;
};

// Passed results are not counted here; "tests" is the number of results, so passed is tests minus
// these three.
struct trxCounters {
  int64_t skipped = 0;
  int64_t failed = 0;
  int64_t errors = 0;
};

// Record fields bound to attributes take the last attribute of their name, as a decoder of
// tagged records does.
void lastAttr(const xml::Token& tok, std::string_view local, std::string& field) {
  // Every match overwrites, so the last wins. An absent attribute leaves the field as it was,
  // which is empty in a fresh record.
  for (const xml::Attr& a : tok.attrs) {
    if (a.name.Local == local) field = a.value;
  }
}

// Walks the children of the element just started; `child` handles each start element and
// must consume it.
template <class F>
base::Result<void> eachChild(xml::Decoder& d, F&& child) {
  for (;;) {
    const xml::Token* tok = ZORV_TRY(d.Next());
    // Returns at the end element that closes the started element, or at end of input (a null
    // token). Text and other tokens are passed over.
    if (tok == nullptr || tok->kind == xml::Kind::end_element) return {};
    // A handler that did not consume its element would leave that element's tokens here, and the
    // child's end element would end this loop early.
    if (tok->kind == xml::Kind::start_element) ZORV_CHECK(child(*tok));
  }
}

base::Result<unitTestResult> decodeUnitTestResult(xml::Decoder& d, const xml::Token& start) {
  unitTestResult r;
  lastAttr(start, "outcome", r.Outcome);
  lastAttr(start, "testId", r.TestID);
  lastAttr(start, "testName", r.TestName);
  lastAttr(start, "endTime", r.EndTime);
  lastAttr(start, "startTime", r.StartTime);
  lastAttr(start, "duration", r.Duration);
  // Only Output > ErrorInfo > Message and StackTrace are read, and every other element at each
  // level is skipped whole. A repeated Message or StackTrace replaces the earlier text.
  auto errorInfo = [&](const xml::Token& tok) -> base::Result<void> {
    if (tok.name.Local == "Message" || tok.name.Local == "StackTrace") {
      std::string& field = tok.name.Local == "Message" ? r.Message : r.StackTrace;
      std::string text;
      ZORV_CHECK(d.ReadOwnText(text));
      field = std::move(text);
      return {};
    }
    return d.Skip();
  };
  auto output = [&](const xml::Token& tok) -> base::Result<void> {
    if (tok.name.Local == "ErrorInfo") return eachChild(d, errorInfo);
    return d.Skip();
  };
  ZORV_CHECK(eachChild(d, [&](const xml::Token& tok) -> base::Result<void> {
    if (tok.name.Local == "Output") return eachChild(d, output);
    return d.Skip();
  }));
  return r;
}

base::Result<unitTest> decodeUnitTest(xml::Decoder& d, const xml::Token& start) {
  unitTest u;
  lastAttr(start, "id", u.ID);
  ZORV_CHECK(eachChild(d, [&](const xml::Token& tok) -> base::Result<void> {
    if (tok.name.Local == "TestMethod") lastAttr(tok, "className", u.Method.ClassName);
    return d.Skip();
  }));
  return u;
}

// Microseconds as seconds with six decimals ("65.123456").
std::string formatMicros(int64_t us) {
  // For example, 65123456 gives frac "123456" and so "65.123456"; 5 gives "5" padded with five
  // zeros, "0.000005". The value is never negative here, because trxSeconds parses every part
  // unsigned.
  std::string frac = std::to_string(us % 1000000);
  return std::to_string(us / 1000000) + "." + std::string(6 - frac.size(), '0') + frac;
}

bool allDigits(std::string_view s) {
  // An empty part fails, so "1::05" and "1:00:05." both give zero.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "hh:mm:ss[.fffffff]" in seconds, truncated to microseconds; any other form (or an overflow)
// gives "0.000000".
std::string trxSeconds(std::string_view text) {
  const size_t c1 = text.find(':');
  // Only the first two colons split the text; a third colon stays in the seconds and fails
  // allDigits.
  const size_t c2 = c1 == std::string_view::npos ? c1 : text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return formatMicros(0);
  const std::string_view h = text.substr(0, c1), m = text.substr(c1 + 1, c2 - c1 - 1);
  std::string_view s = text.substr(c2 + 1), f;
  if (const size_t dot = s.find('.'); dot != std::string_view::npos) {
    f = s.substr(dot + 1);
    s = s.substr(0, dot);
    if (!allDigits(f)) return formatMicros(0);
  }
  if (!allDigits(h) || !allDigits(m) || !allDigits(s)) return formatMicros(0);
  auto hv = base::ParseUint(h, 10), mv = base::ParseUint(m, 10), sv = base::ParseUint(s, 10);
  if (!hv || !mv || !sv) return formatMicros(0);
  int64_t us = 0;
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX);
  // Checked before the casts to int64_t, so that no part turns negative.
  if (*hv > limit || *mv > limit || *sv > limit) return formatMicros(0);
  int64_t total = 0;
  // Computes (h*60+m)*60+s seconds, then microseconds; any overflow gives zero.
  if (__builtin_mul_overflow(static_cast<int64_t>(*hv), int64_t{60}, &total) ||
      __builtin_add_overflow(total, static_cast<int64_t>(*mv), &total) ||
      __builtin_mul_overflow(total, int64_t{60}, &total) ||
      __builtin_add_overflow(total, static_cast<int64_t>(*sv), &total) ||
      __builtin_mul_overflow(total, int64_t{1000000}, &us)) {
    return formatMicros(0);
  }
  int64_t fracUs = 0;
  // Only the first six fraction digits count, and missing ones count as zeros. For example,
  // "00:01:05.1234567" gives 65000000 + 123456, which is "65.123456"; the fraction "5" gives
  // 500000.
  for (size_t i = 0; i < 6; ++i) fracUs = fracUs * 10 + (i < f.size() ? f[i] - '0' : 0);
  if (__builtin_add_overflow(us, fracUs, &us)) return formatMicros(0);
  return formatMicros(us);
}

void handleUnitTestResultNode(xmlNode& suite, std::unordered_map<std::string, size_t>& ids,
                              const unitTestResult& r, trxCounters& counters) {
  xmlNode tc;
  tc.XMLName = "testcase";
  // The index the node is about to take. A repeated TestID points at its latest result, so only
  // that one gets a class name.
  ids[r.TestID] = suite.Nodes.size();
  tc.Attrs["id"] = r.TestID;
  std::string child;
  // "Failed" adds a failure child, and "Error" or a missing outcome adds an error child. "Passed"
  // adds no child, and any other outcome adds a skipped child. The message and stack trace go onto
  // that child.
  if (r.Outcome == "Failed") {
    child = "failure";
    ++counters.failed;
  } else if (r.Outcome == "Error" || r.Outcome.empty()) {
    child = "error";
    ++counters.errors;
  } else if (r.Outcome != "Passed") {
    child = "skipped";
    ++counters.skipped;
  }
  if (!child.empty()) {
    xmlNode n;
    n.XMLName = child;
    n.Attrs["message"] = r.Message;
    n.Content = r.StackTrace;
    tc.Nodes.push_back(std::move(n));
  }
  tc.Attrs["name"] = r.TestName;
  tc.Attrs["time"] = trxSeconds(r.Duration);
  suite.Nodes.push_back(std::move(tc));
}

void handleUnitTest(xmlNode& suite, const std::unordered_map<std::string, size_t>& ids,
                    const unitTest& u) {
  const auto it = ids.find(u.ID);
  // A UnitTest whose id matches no result read before it is ignored, so a definition that precedes
  // its result gives no class name.
  if (it == ids.end()) return;
  suite.Nodes[it->second].Attrs["classname"] = u.Method.ClassName;
}

// A date-time with a zone, or nothing (the zero time) when unreadable.
std::optional<int64_t> trxTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

void handleTimesNode(xmlNode& suite, const xml::Token& tok) {
  std::string start, finish;
  lastAttr(tok, "start", start);
  lastAttr(tok, "finish", finish);
  const auto s = trxTime(start), f = trxTime(finish);
  // The zero time lies centuries before any readable one, so a span involving it saturates,
  // as the durations of the original clock do.
  int64_t ns = 0;
  // With both times readable, the span is finish minus start, saturated on overflow. With only
  // finish it is INT64_MAX, with only start INT64_MIN, and with neither 0. A later Times element
  // replaces the suite's time.
  if (s && f) {
    if (__builtin_sub_overflow(*f, *s, &ns)) ns = *f > *s ? INT64_MAX : INT64_MIN;
  } else if (f) {
    ns = INT64_MAX;
  } else if (s) {
    ns = INT64_MIN;
  }
  // Whole seconds and the remainder are converted separately, so the fraction survives large
  // counts: 2500000000 ns gives 2 + 0.5, which is "2.500000".
  const double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  suite.Attrs["time"] = base::FormatFloat(seconds, 'f', 6);
}

}  // namespace

base::Result<std::vector<xmlNode>> parseTrx(xml::Source& reader) {
  xmlNode root;
  root.XMLName = "testsuites";
  root.Nodes.emplace_back();
  // root.Nodes gains no further element, so this reference stays valid until root is moved out.
  xmlNode& suite = root.Nodes.back();
  suite.XMLName = "testsuite";
  suite.Attrs["name"] = "MSTestSuite";
  std::unordered_map<std::string, size_t> ids;
  trxCounters counters;
  int64_t results = 0;

  xml::Decoder d(reader);
  // The only texts taken are those read through ReadOwnText.
  d.set_text_mode(xml::TextMode::discard);
  for (;;) {
    auto tok = d.Next();
    // Malformed or cut-off input ends the reading with what was read so far.
    if (!tok || *tok == nullptr) break;
    const xml::Token& t = **tok;
    if (t.kind != xml::Kind::start_element) continue;
    if (t.name.Local == "UnitTestResult") {
      auto r = decodeUnitTestResult(d, t);
      // An error other than end of input fails the whole reading, and the partly read result is
      // not added.
      if (!r) {
        // A file cut off inside a result keeps the results before it.
        if (r.error().Is(base::ErrorKind::eof)) break;
        return base::Fail(std::move(r).error());
      }
      handleUnitTestResultNode(suite, ids, *r, counters);
      ++results;
    } else if (t.name.Local == "UnitTest") {
      auto u = decodeUnitTest(d, t);
      if (!u) {
        if (u.error().Is(base::ErrorKind::eof)) break;
        return base::Fail(std::move(u).error());
      }
      handleUnitTest(suite, ids, *u);
    } else if (t.name.Local == "Times") {
      handleTimesNode(suite, t);
    }
  }
  suite.Attrs["tests"] = base::Itoa(results);
  suite.Attrs["skipped"] = base::Itoa(counters.skipped);
  suite.Attrs["failed"] = base::Itoa(counters.failed);
  suite.Attrs["errors"] = base::Itoa(counters.errors);
  std::vector<xmlNode> out;
  out.push_back(std::move(root));
  return out;
}

Suite ingestSuite(const xmlNode& node, std::string_view inheritedFile) {
  auto attr = [&](const char* name) -> std::string {
    const auto it = node.Attrs.find(name);
    return it == node.Attrs.end() ? std::string() : it->second;
  };
  Suite s;
  s.Name = attr("name");
  s.Package = attr("package");
  // All attributes become properties through the map conversion; a "properties" child replaces
  // them.
  s.Properties = node.Attrs;
  std::string file = attr("file");
  // The suite's own file, else the inherited one, is passed to its nested suites and test cases.
  if (file.empty()) file = inheritedFile;
  for (const xmlNode& child : node.Nodes) {
    if (child.XMLName == "testsuite") {
      s.Suites.push_back(ingestSuite(child, file));
    } else if (child.XMLName == "testcase") {
      s.Tests.push_back(ingestTestcase(child, file));
    } else if (child.XMLName == "properties") {
      // Each "properties" child starts over, so the last one wins. A property without a name or
      // value sets "", and a repeated name keeps its last value.
      s.Properties.clear();
      for (const xmlNode& p : child.Nodes) {
        if (p.XMLName != "property") continue;
        const auto n = p.Attrs.find("name");
        const auto v = p.Attrs.find("value");
        s.Properties.Set(n == p.Attrs.end() ? "" : n->second, v == p.Attrs.end() ? "" : v->second);
      }
    } else if (child.XMLName == "system-out") {
      s.SystemOut = normalizeXMLText(child.Content);
    } else if (child.XMLName == "system-err") {
      s.SystemErr = normalizeXMLText(child.Content);
    }
  }
  // Totals are recomputed only after all children are in, nested suites included.
  Aggregate(s);
  return s;
}

Test ingestTestcase(const xmlNode& node, std::string_view suiteFile) {
  auto attrOf = [](const xmlNode& n, const char* name) -> std::string {
    const auto it = n.Attrs.find(name);
    return it == n.Attrs.end() ? std::string() : it->second;
  };
  Test t;
  t.Name = attrOf(node, "name");
  t.Classname = attrOf(node, "classname");
  const std::string file = attrOf(node, "file");
  t.Filename = file.empty() ? std::string(suiteFile) : file;
  // For example, "1.2345" gives 1234 ms, since the cast truncates.
  t.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(duration(attrOf(node, "time"))).count();
  t.Properties = node.Attrs;
  // Children are applied in order, so a later failure, error or skipped child overrides the status
  // and message of an earlier one.
  for (const xmlNode& c : node.Nodes) {
    if (c.XMLName == "failure" || c.XMLName == "error") {
      t.Result.Status = c.XMLName == "failure" ? "failed" : "error";
      t.Result.Message = attrOf(c, "message");
      t.Result.Type = attrOf(c, "type");
      t.Result.Desc = normalizeXMLText(c.Content);
    } else if (c.XMLName == "skipped") {
      t.Result.Status = "skipped";
      t.Result.Message = attrOf(c, "message");
      t.Result.Desc = normalizeXMLText(c.Content);
    } else if (c.XMLName == "system-out") {
      t.SystemOut = normalizeXMLText(c.Content);
    } else if (c.XMLName == "system-err") {
      t.SystemErr = normalizeXMLText(c.Content);
    }
  }
  return t;
}

void findSuites(const std::vector<xmlNode>& nodes, base::sync::Channel<Suite>& queue,
                std::string inheritedFile, std::string_view rootSuiteName) {
  for (const xmlNode& node : nodes) {
    // Other nodes, such as the "testsuites" root, are descended into. A testsuite is ingested
    // whole, with its nested suites, which are not sent on their own.
    if (node.XMLName != "testsuite") {
      findSuites(node.Nodes, queue, inheritedFile, rootSuiteName);
      continue;
    }
    // A failed Send ends the walk at this level.
    if (!queue.Send(ingestSuite(node, inheritedFile))) return;
    const auto name = node.Attrs.find("name");
    // After a suite named rootSuiteName, its "file" ("" without one) is inherited by the siblings
    // after it and their descendants. The suite itself was ingested with the earlier value. A
    // missing name compares as "".
    if ((name == node.Attrs.end() ? std::string_view() : name->second) == rootSuiteName) {
      const auto file = node.Attrs.find("file");
      inheritedFile = file == node.Attrs.end() ? std::string() : file->second;
    }
  }
}

base::Result<void> walkSuitesEmitting(const std::vector<Suite>& suites, const EventFunc& fn) {
  for (const Suite& s : suites) {
    // Walks in pre-order: a suite's own tests, then its nested suites. Each event carries a copy
    // of the test and the suite's Name, and the first error stops the walk.
    for (const Test& t : s.Tests) ZORV_CHECK(fn(TestEvent{s.Name, t}));
    ZORV_CHECK(walkSuitesEmitting(s.Suites, fn));
  }
  return {};
}

}  // namespace zorv::util::junit
