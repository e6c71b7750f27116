/*
 * Reads a Coveralls JSON report: the stream is read whole into text, its first JSON value decoded,
 * and each source file's name kept with a pointer to its coverage value inside that document.
 * Decode and shape errors go to err_ with an empty file list. Coverage arrays are decoded only
 * while the sequence runs; a bad array stores its error in err_ and ends the iteration.
 */
#include "pkg/cov/format/coveralls/coveralls.h"

#include <iterator>
#include <memory>

#include "base/fmt.h"
#include "base/json.h"
#include "pkg/log/log.h"

namespace zorv::cov::format::coveralls {
namespace {

struct SourceFile {
  std::string name;
  // Points into the parsed document, so it is valid only while that document is alive.
  const nlohmann::json* coverage = nullptr;  // as it stands in the document
};

// The first JSON value of the text; what follows it is not read, as a stream decoder leaves it.
base::Result<nlohmann::json> DecodeFirst(const std::string& text) {
  // Blank input is an EOF error.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return base::Fail("EOF");
  auto doc = base::json::Parse(text);
  if (doc) return doc;
  const auto* syntax = doc.error().As<base::json::SyntaxError>();
  if (syntax && doc.error().message().find("after top-level value") != std::string::npos) {
    // The offset counts the byte that did not fit.
    return base::json::Parse(std::string_view(text).substr(0, syntax->offset - 1));
  }
  // Any other syntax or decode error is returned unchanged.
  return doc;
}

base::Result<std::vector<SourceFile>> ReadFiles(const nlohmann::json& doc) {
  std::vector<SourceFile> files;
  // A null document, or a missing or null source_files, means no files rather than an error; null
  // entries become nameless records that the sequence skips.
  if (doc.is_null()) return files;
  if (!doc.is_object()) return base::Fail(base::json::TypeError(doc, "coveralls.report"));
  const nlohmann::json* list = base::json::Find(doc, "source_files");
  if (!list || list->is_null()) return files;
  if (!list->is_array()) return base::Fail(base::json::TypeError(*list, "[]coveralls.sourceFile"));
  for (const auto& f : *list) {
    SourceFile sf;
    if (f.is_null()) {
      files.push_back(sf);
      continue;
    }
    if (!f.is_object()) return base::Fail(base::json::TypeError(f, "coveralls.sourceFile"));
    ZORV_CHECK(base::json::ReadField(f, "name", sf.name));
    sf.coverage = base::json::Find(f, "coverage");
    files.push_back(sf);
  }
  return files;
}

// The entries of a coverage array: whole numbers, or nullopt for null.
base::Result<std::vector<std::optional<int64_t>>> ReadArray(const nlohmann::json& v) {
  if (!v.is_array()) return base::Fail(base::json::TypeError(v, "[]*int"));
  std::vector<std::optional<int64_t>> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_number_integer() &&
               !(e.is_number_unsigned() && e.get<uint64_t>() > INT64_MAX)) {
      out.emplace_back(e.get<int64_t>());
    } else {
      // Anything else is refused, in the decoder's words for a destination of type int.
      int refused = 0;
      // The read serves only to obtain the decoder's own error text; if it succeeds anyway, the
      // type error is used.
      auto r = base::json::Read(e, refused);
      return base::Fail(r ? base::json::TypeError(e, "int") : r.error());
    }
  }
  return out;
}

}  // namespace

base::Result<Seq> Format::Parse(std::istream& in) {
  auto text = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                            std::istreambuf_iterator<char>());
  auto doc = std::make_shared<nlohmann::json>();
  auto files = std::make_shared<std::vector<SourceFile>>();
  if (auto decoded = DecodeFirst(*text)) {
    *doc = std::move(*decoded);
    if (auto read = ReadFiles(*doc)) {
      *files = std::move(*read);
    } else {
      err_ = read.error();
    }
  } else {
    err_ = decoded.error();
  }
  // The raw text is no longer needed; the captured document keeps the coverage values the records
  // point into.
  text.reset();
  // The sequence writes err_ of this parser, so the parser must outlive every iteration.
  return Seq([this, doc, files](const Yield& yield) {
    LineRecord rec;
    for (const SourceFile& f : *files) {
      if (f.name.empty()) continue;
      if (!f.coverage || f.coverage->is_null()) continue;
      const nlohmann::json* array = f.coverage;
      nlohmann::json inner;
      // A string is parsed as JSON text holding the array, such as "[1,null,0]".
      if (f.coverage->is_string()) {
        auto parsed = base::json::Parse(f.coverage->get_ref<const std::string&>());
        if (!parsed) {
          err_ = base::Errorf("coveralls: failed to parse coverage array: %w", parsed.error());
          return;
        }
        inner = std::move(*parsed);
        array = &inner;
      }
      auto entries = ReadArray(*array);
      if (!entries) {
        err_ = base::Errorf("coveralls: failed to parse coverage array: %w", entries.error());
        return;
      }
      rec.FilePath = f.name;
      for (size_t i = 0; i < entries->size(); ++i) {
        const auto& hits = (*entries)[i];
        if (!hits) continue;
        rec.LineNumber = static_cast<uint32_t>(i + 1);
        rec.LineType = *hits > 0 ? LineTypeHit : LineTypeMiss;
        log::Debugf("coveralls: %s:%d hits=%d -> %d", f.name, rec.LineNumber, *hits,
                    static_cast<uint32_t>(rec.LineType));
        if (!yield(rec)) return;
      }
    }
  });
}

}  // namespace zorv::cov::format::coveralls
