#include "pkg/cov/format/parser.h"

#include <spanstream>
#include <string>
#include <vector>

namespace zorv::cov::format {

base::Result<void> Parser::ParseRunsText(std::string_view text, const RunYield& yield) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  return ParseRuns(in, yield);
}

base::Result<void> Parser::ParseRuns(std::istream& in, const RunYield& yield) {
  auto seq = ZORV_TRY(Parse(in));
  // A run is cut at a new path and at a size that keeps the memory of one batch.
  constexpr size_t kRun = 1024;
  std::string path;
  std::vector<uint32_t> lines;
  std::vector<uint8_t> types;
  bool stopped = false;
  auto flush = [&] {
    if (lines.empty()) return true;
    const bool more = yield(path, lines, types);
    lines.clear();
    types.clear();
    stopped = !more;
    return more;
  };
  lines.reserve(kRun);
  types.reserve(kRun);
  seq([&](const LineRecord& r) {
    if (r.FilePath != path || lines.size() == kRun) {
      if (!flush()) return false;
      if (r.FilePath != path) path = r.FilePath;
    }
    lines.push_back(r.LineNumber);
    types.push_back(static_cast<uint8_t>(r.LineType));
    return true;
  });
  if (!stopped) flush();
  return {};
}

}  // namespace zorv::cov::format
