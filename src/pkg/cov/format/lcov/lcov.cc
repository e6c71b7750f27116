#include "pkg/cov/format/lcov/lcov.h"

#include "base/fmt.h"
#include "base/parse.h"
#include "base/scan.h"
#include "base/strings.h"
#include "pkg/log/log.h"

namespace zorv::cov::format::lcov {

base::Result<Seq> Format::Parse(std::istream& in) {
  return Seq([this, &in](const Yield& yield) {
    base::LineScanner lines(in);
    LineRecord rec;  // one record, refilled: the path changes only on "SF:" lines
    while (auto raw = lines.Next()) {
      const std::string_view line = base::TrimSpace(*raw);
      if (line.empty()) continue;
      if (line == "end_of_record") {
        rec.FilePath.clear();
      } else if (line.starts_with("SF:")) {
        rec.FilePath.assign(line.substr(3));
      } else if (line.starts_with("DA:")) {
        if (rec.FilePath.empty()) {
          log::Debug("missing SF line before DA line");
          continue;
        }
        const std::string_view fields = line.substr(3);
        const size_t comma = fields.find(',');
        if (comma == std::string_view::npos) {
          err_ = base::Errorf("invalid DA format, expected 'line_number,count', got %q", fields);
          return;
        }
        const std::string_view number = fields.substr(0, comma);
        std::string_view count = fields.substr(comma + 1);
        // geninfo --checksum adds a third field, a checksum of the source line: not ours to
        // judge.
        if (const size_t second = count.find(','); second != std::string_view::npos) {
          count = count.substr(0, second);
        }
        auto n = base::Atoi(number);
        if (!n) {
          err_ = base::Errorf("invalid line number %q: %w", number, n.error());
          return;
        }
        auto c = base::Atoi(count);
        if (!c) {
          err_ = base::Errorf("invalid execution count %q: %w", count, c.error());
          return;
        }
        rec.LineNumber = static_cast<uint32_t>(*n);
        rec.LineType = *c > 0 ? LineTypeHit : LineTypeMiss;
        if (!yield(rec)) return;
      }
    }
    if (lines.err()) err_ = base::Errorf("error reading lcov file: %w", *lines.err());
  });
}

}  // namespace zorv::cov::format::lcov
