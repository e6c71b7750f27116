// The `cov` group as a user meets it before its sub-commands exist.
#include <gtest/gtest.h>

#include <string>

#include "support/testing.h"

namespace zorv {
namespace {

using testing::RunZorv;

TEST(Cov, GroupAloneOrWithAnUnknownWordPrintsItsHelp) {
  for (auto args : {std::vector<std::string>{"cov"}, {"cov", "nope"}, {"cov", "--endpoint", "x"}}) {
    auto r = RunZorv(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
    EXPECT_TRUE(r.out.starts_with(
        "Korvane Code Coverage (cov) is a CLI tool that helps you collect, process, and manage "
        "code coverage reports.\nIt integrates with various testing frameworks"))
        << r.out;
    EXPECT_NE(r.out.find("\n\nExamples:\n  zorv cov --help\n"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace zorv
