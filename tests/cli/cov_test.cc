// The `cov` group as a user meets it before its sub-commands exist.
#include <gtest/gtest.h>

#include <string>

#include "support/testing.h"

namespace zorv {
namespace {

using testing::RunZorv;

// The group alone, or with only a flag of its own, prints its help on stdout with status 0 and an
// empty stderr; args.back() tells which of the two calls failed.
TEST(Cov, GroupAlonePrintsItsHelp) {
  for (auto args : {std::vector<std::string>{"cov"}, {"cov", "--endpoint", "x"}}) {
    auto r = RunZorv(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
    EXPECT_TRUE(r.out.starts_with(
        "Korvane Code Coverage (cov) is a CLI tool that helps you collect, process, and manage "
        "code coverage reports.\nIt integrates with various testing frameworks"))
        << r.out;
    EXPECT_NE(r.out.find("\n\nExamples:\n  zorv cov --help\n"), std::string::npos) << r.out;
  }
  // An unknown sub-command is an error instead: status 1, nothing on stdout, and a pointer to the
  // group's --help.
  auto r = RunZorv({"cov", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: unknown command \"nope\" for \"zorv cov\"\nRun 'zorv cov --help' for usage.\n");
}

}  // namespace
}  // namespace zorv
