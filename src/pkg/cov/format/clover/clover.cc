/*
 * Decodes a Clover XML report in one pass into per-file records of raw attribute text, then
 * replays them lazily as line records. Parse reads the whole stream before returning; a decode
 * error is stored in err_ and the returned sequence then yields nothing. The sequence visits root
 * files, then project files, then package files, and processFile filters each file and classifies
 * its lines. Iteration stops as soon as the consumer's yield returns false.
 */
#include "pkg/cov/format/clover/clover.h"

#include <memory>

#include "base/fmt.h"
#include "base/parse.h"
#include "base/xml.h"
#include "pkg/log/log.h"

namespace zorv::cov::format::clover {
namespace {

struct xmlLine {
  std::string Num, Type, Count, TrueCount, FalseCount;
};
struct xmlFile {
  std::string Name, Path;
  std::vector<std::string> MetricsLoc;  // the "loc" of each "metrics" child
  std::vector<xmlLine> Lines;
};
// The three lists are kept apart so that the output order is root, project, packages, however the
// document interleaves them.
struct xmlCoverage {
  std::vector<xmlFile> Files;                  // coverage>file
  std::vector<xmlFile> ProjectFiles;           // coverage>project>file
  std::vector<std::vector<xmlFile>> Packages;  // coverage>project>package>file, per package
};

// A missing or unreadable attribute, such as "" or "abc", counts as 0, so it reads as a miss.
int64_t CountsAsZero(std::string_view text) {
  auto v = base::Atoi(text);
  return v ? *v : 0;
}

// Tracks the open element path and one current file; a decode error from the XML decoder is
// returned unchanged. Input without any element fails with an EOF error, a root other than
// <coverage> fails as invalid, and input that ends inside open elements keeps what was collected
// so far.
base::Result<xmlCoverage> Decode(std::istream& in) {
  base::xml::IstreamSource source(in);
  base::xml::Decoder d(source);
  d.set_text_mode(base::xml::TextMode::discard);
  xmlCoverage doc;
  std::vector<std::string> path;  // local names, the root first
  xmlFile* file = nullptr;        // the file whose children are being read
  size_t file_depth = 0;
  for (;;) {
    const base::xml::Token* tok = ZORV_TRY(d.Next());
    if (!tok) {
      if (path.empty()) return base::Fail("EOF", base::ErrorKind::eof);
      break;
    }
    if (tok->kind == base::xml::Kind::end_element) {
      // Before the pop, a path as deep as the file means the file element itself is closing, since
      // its children sit one level deeper.
      if (path.size() == file_depth) file = nullptr;
      path.pop_back();
      if (path.empty()) break;  // the root ended: the rest of the input is not read
      continue;
    }
    if (tok->kind != base::xml::Kind::start_element) continue;
    if (path.empty() && tok->name.Local != "coverage") {
      return base::Fail(
          base::Errorf("expected element type <coverage> but have <%s>", tok->name.Local)
              .WithKind(base::ErrorKind::invalid));
    }
    path.emplace_back(tok->name.Local);
    const size_t depth = path.size();
    const std::string_view local = tok->name.Local;
    // While a file is open a nested "file" is not started anew; it falls through and, not being
    // metrics or line, is ignored.
    if (local == "file" && !file) {
      std::vector<xmlFile>* into = nullptr;
      if (depth == 2) {
        into = &doc.Files;
      } else if (depth == 3 && path[1] == "project") {
        into = &doc.ProjectFiles;
      } else if (depth == 4 && path[1] == "project" && path[2] == "package") {
        // A file at depth 4 under project>package always has its package pushed already, by the
        // depth-3 branch below, so back() exists.
        into = &doc.Packages.back();
      }
      if (into) {
        into->push_back({std::string(base::xml::AttrValue(*tok, "name")),
                         std::string(base::xml::AttrValue(*tok, "path")),
                         {},
                         {}});
        // The pointer stays valid while the file is open, because no other file is appended until
        // it closes.
        file = &into->back();
        file_depth = depth;
      }
    } else if (local == "package" && depth == 3 && path[1] == "project") {
      doc.Packages.emplace_back();
    } else if (file && depth == file_depth + 1) {
      if (local == "metrics") {
        file->MetricsLoc.emplace_back(base::xml::AttrValue(*tok, "loc"));
      } else if (local == "line") {
        file->Lines.push_back({std::string(base::xml::AttrValue(*tok, "num")),
                               std::string(base::xml::AttrValue(*tok, "type")),
                               std::string(base::xml::AttrValue(*tok, "count")),
                               std::string(base::xml::AttrValue(*tok, "truecount")),
                               std::string(base::xml::AttrValue(*tok, "falsecount"))});
      }
    }
  }
  return doc;
}

// Conditional lines use the two branch counts: both zero gives a miss, exactly one non-zero gives
// partial (truecount 3, falsecount 0), both non-zero gives a hit. Any other type is a hit when
// count is at least 1.
LineType lineType(const xmlLine& line) {
  if (line.Type == "cond") {
    const bool t = CountsAsZero(line.TrueCount) != 0;
    const bool f = CountsAsZero(line.FalseCount) != 0;
    if (!t && !f) return LineTypeMiss;
    if (t != f) return LineTypePartial;
    return LineTypeHit;
  }
  return CountsAsZero(line.Count) >= 1 ? LineTypeHit : LineTypeMiss;
}

// The last line a PHP file can have (its first metrics "loc" above 0), or 0 for no limit.
int64_t endOfFile(const xmlFile& f, std::string_view path) {
  if (!path.ends_with(".php")) return 0;
  // Non-positive and unreadable locs are passed over, so locs "0" then "42" give a limit of 42.
  for (const auto& loc : f.MetricsLoc) {
    if (auto v = base::Atoi(loc); v && *v > 0) return *v;
  }
  return 0;
}

bool processFile(const xmlFile& f, const Yield& yield) {
  // The path falls back to the name; files named by a template ("{"), PHP files under a vendor
  // directory, and files without lines are skipped as success.
  const std::string& path = f.Path.empty() ? f.Name : f.Path;
  if (path.empty() || path.find('{') != std::string::npos) return true;
  // The "/" prefix lets a path starting with "vendor/", such as "vendor/a.php", match too.
  if (path.ends_with(".php") && ("/" + path).find("/vendor/") != std::string::npos) return true;
  if (f.Lines.empty()) return true;
  const int64_t limit = endOfFile(f, path);
  LineRecord rec;
  rec.FilePath = path;
  for (const xmlLine& line : f.Lines) {
    auto num = base::Atoi(line.Num);
    if (!num || *num <= 0) continue;
    if (limit > 0 && *num > limit) continue;
    rec.LineNumber = static_cast<uint32_t>(*num);
    rec.LineType = lineType(line);
    log::Debugf("clover: %s:%d type=%s -> %d", path, *num, line.Type,
                static_cast<uint32_t>(rec.LineType));
    if (!yield(rec)) return false;
  }
  return true;
}

}  // namespace

// Decode errors are not returned here; they land in err_, and the sequence runs over an empty
// document.
base::Result<Seq> Format::Parse(std::istream& in) {
  auto doc = std::make_shared<xmlCoverage>();
  if (auto decoded = Decode(in)) {
    *doc = std::move(*decoded);
  } else {
    err_ = decoded.error();
  }
  // The lambda owns the document through the shared pointer, so the sequence can be iterated after
  // Parse returns.
  return Seq([doc](const Yield& yield) {
    for (const auto& f : doc->Files) {
      if (!processFile(f, yield)) return;
    }
    for (const auto& f : doc->ProjectFiles) {
      if (!processFile(f, yield)) return;
    }
    for (const auto& package : doc->Packages) {
      for (const auto& f : package) {
        if (!processFile(f, yield)) return;
      }
    }
  });
}

}  // namespace zorv::cov::format::clover
