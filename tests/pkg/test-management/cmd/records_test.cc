/*
 * Round-trips Policy records through JSON to pin their encoding: an empty values list is left out,
 * missing rule and action are written as null, and present values are kept.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/json.h"
#include "pkg/test-management/cmd/cmd_internal.h"

namespace zorv::test_management::cmd {
namespace {

TEST(Policy, ValuesLeftOutWhenEmptyAndMissingListsAreNull) {
  std::vector<Policy> policies;
  auto parsed = base::json::Parse(R"([{"values":[]},{"rule":[1],"values":[null,[2]]}])");
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(base::json::Read(*parsed, policies).has_value());
  EXPECT_EQ(base::json::Marshal(policies),
            R"([{"rule":null,"action":null},{"rule":[1],"action":null,"values":[null,[2]]}])");
}

}  // namespace
}  // namespace zorv::test_management::cmd
