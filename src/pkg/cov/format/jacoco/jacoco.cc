/*
 * Streams per-line coverage from a JaCoCo XML report. Parse only wraps a sequence, and the decoder
 * reads tokens while the sequence runs, so `in`, captured by reference, must outlive that run.
 * Package and sourcefile tags set the file path, line tags inside a sourcefile become records, and
 * a decode error is logged and kept in err_.
 */
#include "pkg/cov/format/jacoco/jacoco.h"

#include <memory>

#include "base/fs.h"
#include "base/parse.h"
#include "base/xml.h"
#include "pkg/log/log.h"

namespace zorv::cov::format::jacoco {
namespace {

// A counter attribute: missing, no number or out of range all count as 0.
int64_t Counter(const base::xml::Token& tok, std::string_view name) {
  auto v = base::Atoi(base::xml::AttrValue(tok, name));
  return v ? *v : 0;
}

// Branch counters decide first, then instructions. For example, mi 2 with ci 1 gives partial, mi 3
// with all else 0 gives a miss, and ci 4 alone gives a hit.
LineType Classify(int64_t mi, int64_t ci, int64_t mb, int64_t cb) {
  if (mb > 0) return cb != 0 ? LineTypePartial : LineTypeMiss;
  if (cb > 0) return mb == 0 ? LineTypeHit : LineTypePartial;
  if (ci > 0) return mi == 0 ? LineTypeHit : LineTypePartial;
  if (ci != 0 || mi <= 0) return LineTypePartial;
  return LineTypeMiss;
}

}  // namespace

base::Result<Seq> Format::Parse(std::istream& in) {
  return Seq([this, &in](const Yield& yield) {
    base::xml::IstreamSource source(in);
    base::xml::Decoder d(source);
    d.set_text_mode(base::xml::TextMode::discard);
    std::string package, sourcefile;
    bool inside = false;
    LineRecord rec;
    for (;;) {
      auto next = d.Next();
      if (!next) {
        log::Debugf("jacoco parse error: %v", next.error());
        err_ = next.error();
        return;
      }
      const base::xml::Token* tok = *next;
      // A null token marks the document's end.
      if (!tok) return;
      const std::string_view local = tok->name.Local;
      if (tok->kind == base::xml::Kind::end_element) {
        if (local == "sourcefile") {
          sourcefile.clear();
          inside = false;
        }
        continue;
      }
      if (tok->kind != base::xml::Kind::start_element) continue;
      if (local == "line") {
        // Lines outside a sourcefile, without a positive nr, or with all four counters at 0 give
        // no record.
        if (!inside) continue;
        auto nr = base::Atoi(base::xml::AttrValue(*tok, "nr"));
        if (!nr || *nr <= 0) continue;
        const int64_t mi = Counter(*tok, "mi"), ci = Counter(*tok, "ci");
        const int64_t mb = Counter(*tok, "mb"), cb = Counter(*tok, "cb");
        if (mi == 0 && ci == 0 && mb == 0 && cb == 0) continue;
        rec.LineNumber = static_cast<uint32_t>(*nr);
        rec.LineType = Classify(mi, ci, mb, cb);
        if (!yield(rec)) return;
      } else if (local == "package") {
        package = base::xml::AttrValue(*tok, "name");
        // A package opened inside a sourcefile still updates the open path.
        if (inside) rec.FilePath = base::fs::Join({package, sourcefile});
      } else if (local == "sourcefile") {
        sourcefile = base::xml::AttrValue(*tok, "name");
        inside = true;
        rec.FilePath = base::fs::Join({package, sourcefile});
      }
    }
  });
}

}  // namespace zorv::cov::format::jacoco
