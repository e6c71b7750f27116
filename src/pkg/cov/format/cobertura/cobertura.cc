/*
 * Decodes a Cobertura or scoverage XML report into per-class lists of raw line and statement
 * attributes, then replays them as line records. The root's name is not checked. Parse reads the
 * whole stream first; a decode error is stored in err_ and the sequence then yields nothing.
 * Classes are visited in document order, each class's lines before its statements, and iteration
 * stops when yield returns false.
 */
#include "pkg/cov/format/cobertura/cobertura.h"

#include <re2/re2.h>

#include <memory>

#include "base/fmt.h"
#include "base/parse.h"
#include "base/xml.h"
#include "pkg/log/log.h"

namespace zorv::cov::format::cobertura {
namespace {

struct xmlLine {
  std::string Number, Hits, Branch, ConditionCoverage;
};
struct xmlStatement {
  std::string Line, Branch, Method, InvocationCount, Ignored;
};
struct xmlClass {
  std::string Filename;
  std::vector<xmlLine> Lines;
  std::vector<xmlStatement> Statements;
};
using xmlReport = std::vector<xmlClass>;  // every class of every package, in document order

// A number as the rules read it: an optionally signed decimal, or 0 when the text is none.
int64_t CountsAsZero(std::string_view text) {
  auto v = base::Atoi(text);
  return v ? *v : 0;
}

// Decodes the whole document: the classes under root>packages>package>classes>class, each
// with its own lines>line and statements>statement (lines under methods are not the class's).
base::Result<xmlReport> Decode(std::istream& in) {
  base::xml::IstreamSource source(in);
  base::xml::Decoder d(source);
  d.set_text_mode(base::xml::TextMode::discard);
  // The names a class element must have below the root; anything elsewhere is not a class of the
  // report.
  static constexpr std::string_view kClassPath[] = {"packages", "package", "classes", "class"};
  xmlReport report;
  std::vector<std::string> path;  // local names below the root
  bool root = false;
  for (;;) {
    const base::xml::Token* tok = ZORV_TRY(d.Next());
    if (!tok) {
      // Input without any element fails with an EOF error; input that ends inside open elements
      // keeps the classes collected so far.
      if (!root) return base::Fail("EOF", base::ErrorKind::eof);
      break;
    }
    if (tok->kind == base::xml::Kind::end_element) {
      // An end tag with no open child path closes the root.
      if (path.empty()) break;  // the root ended: the rest of the input is not read
      path.pop_back();
      continue;
    }
    if (tok->kind != base::xml::Kind::start_element) continue;
    if (!root) {
      root = true;
      continue;
    }
    path.emplace_back(tok->name.Local);
    const size_t depth = path.size();
    auto under_class = [&] {
      return depth >= 4 && std::equal(path.begin(), path.begin() + 4, std::begin(kClassPath));
    };
    // Rows at depth 6 go to report.back(), which exists because their class element at depth 4 on
    // the same path was pushed first. Method lines sit deeper (class>methods>method>lines>line)
    // and are not taken.
    if (depth == 4 && under_class()) {
      report.push_back({std::string(base::xml::AttrValue(*tok, "filename")), {}, {}});
    } else if (depth == 6 && under_class() && path[4] == "lines" && path[5] == "line") {
      report.back().Lines.push_back(
          {std::string(base::xml::AttrValue(*tok, "number")),
           std::string(base::xml::AttrValue(*tok, "hits")),
           std::string(base::xml::AttrValue(*tok, "branch")),
           std::string(base::xml::AttrValue(*tok, "condition-coverage"))});
    } else if (depth == 6 && under_class() && path[4] == "statements" && path[5] == "statement") {
      report.back().Statements.push_back(
          {std::string(base::xml::AttrValue(*tok, "line")),
           std::string(base::xml::AttrValue(*tok, "branch")),
           std::string(base::xml::AttrValue(*tok, "method")),
           std::string(base::xml::AttrValue(*tok, "invocation-count")),
           std::string(base::xml::AttrValue(*tok, "ignored"))});
    }
  }
  return report;
}

const re2::RE2& ConditionPattern() {
  // Matches the "(covered/total)" part of condition-coverage, such as "50% (1/2)".
  static const re2::RE2 pattern(R"(\((\d+)/(\d+)\))");
  return pattern;
}

// Both counts must be non-zero: "100% (2/2)" is a hit, "50% (1/2)" partial, "0% (0/2)" a miss; a
// count Atoi cannot read counts as 0.
LineType branchLineType(std::string_view condition) {
  int64_t covered = 0, total = 0;
  re2::StringPiece input(condition.data(), condition.size());
  std::string c, t;
  if (re2::RE2::PartialMatch(input, ConditionPattern(), &c, &t)) {
    covered = CountsAsZero(c);
    total = CountsAsZero(t);
  }
  if (covered != 0 && total != 0) return covered == total ? LineTypeHit : LineTypePartial;
  return LineTypeMiss;
}

LineType lineType(const xmlLine& line) {
  // A branch line without a "(n/m)" part is judged by its hits like any other line.
  if (line.Branch == "true" && re2::RE2::PartialMatch(line.ConditionCoverage, ConditionPattern())) {
    return branchLineType(line.ConditionCoverage);
  }
  return CountsAsZero(line.Hits) >= 1 ? LineTypeHit : LineTypeMiss;
}

// A line number that names a source line: a whole number above 0.
std::optional<int64_t> LineNumber(std::string_view text) {
  auto v = base::Atoi(text);
  if (!v || *v <= 0) return std::nullopt;
  return *v;
}

// Classes without a filename are skipped as success. A line listed both under lines and under
// statements is yielded once for each.
bool processClass(const xmlClass& c, const Yield& yield) {
  if (c.Filename.empty()) return true;
  LineRecord rec;
  rec.FilePath = c.Filename;
  for (const xmlLine& line : c.Lines) {
    const auto number = LineNumber(line.Number);
    if (!number) continue;
    rec.LineNumber = static_cast<uint32_t>(*number);
    rec.LineType = lineType(line);
    log::Debugf("cobertura: %s:%d branch=%s -> %d", c.Filename, *number, line.Branch,
                static_cast<uint32_t>(rec.LineType));
    if (!yield(rec)) return false;
  }
  for (const xmlStatement& s : c.Statements) {
    // Statements marked ignored are not reported at all, not even as misses.
    if (s.Ignored == "true") continue;
    const auto number = LineNumber(s.Line);
    if (!number) continue;
    const int64_t invocations = CountsAsZero(s.InvocationCount);
    rec.LineNumber = static_cast<uint32_t>(*number);
    // An invocation-count of at least 1 is a hit; missing or unreadable counts give a miss.
    rec.LineType = invocations >= 1 ? LineTypeHit : LineTypeMiss;
    log::Debugf("cobertura(scoverage): %s:%d invocations=%d -> %d", c.Filename, *number,
                invocations, static_cast<uint32_t>(rec.LineType));
    if (!yield(rec)) return false;
  }
  return true;
}

}  // namespace

base::Result<Seq> Format::Parse(std::istream& in) {
  auto report = std::make_shared<xmlReport>();
  if (auto decoded = Decode(in)) {
    *report = std::move(*decoded);
  } else {
    // Decode errors land in err_ and the sequence then runs over an empty report.
    err_ = decoded.error();
  }
  return Seq([report](const Yield& yield) {
    for (const xmlClass& c : *report) {
      if (!processClass(c, yield)) return;
    }
  });
}

}  // namespace zorv::cov::format::cobertura
