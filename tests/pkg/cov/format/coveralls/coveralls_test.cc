/*
 * Checks the coveralls JSON parser: each coverage entry stands for the line at its position plus
 * one, nulls are skipped, a positive count is a hit and zero or a negative count a miss. Coverage
 * may also be a string holding the array, keys match in any case and text after the object is
 * ignored.
 */
#include "pkg/cov/format/coveralls/coveralls.h"

#include <gtest/gtest.h>

#include "../collect.h"

namespace zorv::cov::format::coveralls {
namespace {

using testing::Collect;
using V = std::vector<std::string>;

TEST(CoverallsTest, ReportsAndTheirFaults) {
  // Files lacking a name or coverage are skipped, and a value that is not an integer ends the
  // sequence with an error while the records already yielded stay.
  const testing::ReportCase cases[] = {
      {"arrays with nulls, numbered by position",
       R"({"service_name":"github","repo_token":"t","source_files":[
           {"name":"lib/a.rb","source_digest":"d","coverage":[null,1,0,null,3]},
           {"name":"lib/b.rb","coverage":[]}]})",
       {"lib/a.rb:2:2", "lib/a.rb:3:0", "lib/a.rb:5:2"},
       ""},
      {"coverage as a JSON string, keys in any case",
       R"({"Source_Files":[{"NAME":"src/x.js","coverage":"[1,null,0]"}]} trailing)",
       {"src/x.js:1:2", "src/x.js:3:0"},
       ""},
      {"files without a name or coverage are passed over",
       R"({"source_files":[{"coverage":[1]},{"name":"a"},{"name":"b","coverage":null},
           {"name":"c","coverage":[-2]}]})",
       {"c:1:0"},
       ""},
      {"a fraction stops the report, keeping what came before",
       R"({"source_files":[{"name":"a","coverage":[1]},{"name":"b","coverage":[1,0.5]}]})",
       {"a:1:2"},
       "coveralls: failed to parse coverage array: json: cannot unmarshal number 0.5 into Go "
       "value of type int"},
      {"a string that holds no array",
       R"({"source_files":[{"name":"a","coverage":"[1,"}]})",
       {},
       "coveralls: failed to parse coverage array: unexpected end of JSON input"},
      {"invalid JSON", R"({"source_files":[)", {}, "unexpected end of JSON input"},
      {"empty input", "", {}, "EOF"},
  };
  testing::ExpectReports<Format>(cases);
}

}  // namespace
}  // namespace zorv::cov::format::coveralls
