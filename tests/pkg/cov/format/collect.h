// Runs a parser over a report text and gathers what came out, for the parsers' tables.
#pragma once

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fmt.h"
#include "pkg/cov/format/parser.h"

namespace zorv::cov::format::testing {

struct Collected {
  std::vector<std::string> records;  // "path:line:type" (type 0 miss, 1 partial, 2 hit)
  std::string parse_error;           // what Parse returned, "" for a sequence
  std::string err;                   // what Err reported once the sequence ended
};

// Runs the whole sequence, or stops after `limit` records when limit > 0.
inline Collected Collect(Parser& parser, const std::string& text, size_t limit = 0) {
  std::istringstream in(text);
  Collected out;
  auto seq = parser.Parse(in);
  if (!seq) {
    out.parse_error = seq.error().message();
    return out;
  }
  (*seq)([&](const LineRecord& r) {
    EXPECT_EQ(r.RepoRef, "");
    EXPECT_FALSE(r.Diff);
    out.records.push_back(
        base::Sprintf("%s:%d:%d", r.FilePath, r.LineNumber, static_cast<uint32_t>(r.LineType)));
    return limit == 0 || out.records.size() < limit;
  });
  if (auto e = parser.Err()) out.err = e->message();
  return out;
}

// One report of a parser's table: what it yields and what Err says afterwards.
struct ReportCase {
  std::string name, text;
  std::vector<std::string> records;
  std::string err;
};

// Runs each case through a fresh parser P, whose Parse must hand out a sequence.
template <class P>
void ExpectReports(std::span<const ReportCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P parser;
    auto got = Collect(parser, c.text);
    EXPECT_EQ(got.parse_error, "");
    EXPECT_EQ(got.records, c.records);
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace zorv::cov::format::testing
