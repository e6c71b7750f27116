/*
 * Checks how the coverage command group settles its service settings, with flags taking precedence
 * over environment variables and those over a built-in default. Read builds a root, a cov group
 * carrying the persistent flags and a probe sub-command whose run callback stores what Resolve
 * returns. The table test clears the four variables, applies each case's own and runs every case
 * twice, flags before and after the probe word. A second test checks that a token that fails
 * base64 decoding is kept as written and reported on one error line.
 */
#include "pkg/cov/flag/flag.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/scoped_env.h"

namespace zorv::cov::flag {
namespace {

namespace cli = base::cli;

// Every test unsets all four before setting its own, so values from the process running the tests
// never reach Resolve.
const char* const kVariables[] = {
    "KORVANE_COVERAGE_SERVICE_ENDPOINT",
    "KORVANE_COVERAGE_SERVICE_TOKEN",
    "KORVANE_QVD_SERVICE_ENDPOINT",
    "KORVANE_QVD_SERVICE_TOKEN",
};

// Runs `args` through a root with a `cov` group that carries the group's flags and a probe
// sub-command that resolves the settings as a sub-command does.
Settings Read(std::vector<std::string> args) {
  // Captured by reference in the run callback; if probe never runs it stays default-constructed,
  // and the exit-code check below reports the failure.
  Settings s;
  auto flags = std::make_shared<Flags>();
  auto root = std::make_unique<cli::Command>("zorv");
  auto cov = std::make_unique<cli::Command>("cov");
  // Registered on the group rather than on probe, so probe inherits them wherever they stand on
  // the line.
  AddPersistentFlags(*cov, *flags);
  auto probe = std::make_unique<cli::Command>("probe");
  // Runs only after the command line is parsed, so Resolve sees the parsed flag values together
  // with the environment as the test set it.
  probe->SetRun([&](const base::Context&, cli::Command&, const cli::Args&) -> base::Result<void> {
    s = Resolve(*flags);
    return {};
  });
  cov->AddCommand(std::move(probe));
  root->AddCommand(std::move(cov));
  // The argument list starts at the group word, without the root's own name.
  EXPECT_EQ(root->Execute(args), 0);
  return s;
}

TEST(Settings, FlagsThenEnvironmentThenDefaults) {
  const std::string qvd = "http://qvd/ti", cov = "http://cov/gw";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> args;
    // Written positionally in the order endpoint, api key, legacy endpoint, legacy api key, dual
    // write, which the comparisons below follow.
    Settings want;
  } cases[] = {
      {"nothing set", {}, {}, {"https://app.korvane.io/gateway/coverage", "", "", "", false}},
      {"only the test-selection service: both sides are one service",
       {{"KORVANE_QVD_SERVICE_ENDPOINT", "http://qvd/ti"}, {"KORVANE_QVD_SERVICE_TOKEN", "a2V5"}},
       {},
       {qvd, "key", qvd, "key", false}},
      {"coverage variables beside them switch dual write on",
       {{"KORVANE_QVD_SERVICE_ENDPOINT", "http://qvd/ti"},
        {"KORVANE_QVD_SERVICE_TOKEN", "a2V5"},
        {"KORVANE_COVERAGE_SERVICE_ENDPOINT", "http://cov/gw"},
        {"KORVANE_COVERAGE_SERVICE_TOKEN", "Y292"}},
       {},
       {cov, "cov", qvd, "key", true}},
      {"empty flags fall through to the environment",
       {{"KORVANE_COVERAGE_SERVICE_ENDPOINT", "http://cov/gw"},
        {"KORVANE_COVERAGE_SERVICE_TOKEN", "Y292"}},
       {"--endpoint=", "--api-key", "", "--legacy-endpoint="},
       {cov, "cov", "", "", false}},
      {"flags win and keys given by flag are never decoded",
       {{"KORVANE_COVERAGE_SERVICE_ENDPOINT", "http://cov/gw"},
        {"KORVANE_QVD_SERVICE_ENDPOINT", "http://qvd/ti"},
        {"KORVANE_QVD_SERVICE_TOKEN", "a2V5"}},
       {"--endpoint", "http://f/1", "--api-key", "Y292", "--legacy-endpoint", "http://f/2",
        "--legacy-api-key", "a2V5"},
       {"http://f/1", "Y292", "http://f/2", "a2V5", true}},
      {"a legacy endpoint equal to the primary one as text is no dual write",
       {},
       {"--endpoint", "http://h/gw", "--legacy-endpoint", "http://h/gw"},
       {"http://h/gw", "", "http://h/gw", "", false}},
      {"the same service written with a trailing slash is still one service",
       {},
       {"--endpoint", "http://h/gw", "--legacy-endpoint", "http://h/gw/"},
       {"http://h/gw", "", "http://h/gw/", "", false}},
      {"only one trailing slash is removed",
       {},
       {"--endpoint", "http://h/gw", "--legacy-endpoint", "http://h/gw//"},
       {"http://h/gw", "", "http://h/gw//", "", true}},
      {"an empty coverage token falls back to the test-selection token",
       {{"KORVANE_COVERAGE_SERVICE_TOKEN", ""}, {"KORVANE_QVD_SERVICE_TOKEN", "QUJD"}},
       {},
       {"https://app.korvane.io/gateway/coverage", "ABC", "", "ABC", false}},
  };
  // As the table reads, the primary side comes from the coverage variables and the legacy side
  // from the test-selection ones, and a lone test-selection pair fills both sides. Empty flags
  // count as unset, tokens from the environment are expected decoded while keys given by flag stay
  // raw, and with both endpoints set dual write is on when they still differ after one trailing
  // slash is removed.
  for (const auto& c : cases) {
    testing::ScopedEnv env;
    for (const char* name : kVariables) env.Unset(name);
    for (const auto& [name, value] : c.env) env.Set(name, value);
    std::vector<std::string> args = {"cov"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("probe");
    // Persistent flags stand before or after the sub-command's word alike.
    for (bool flags_after : {false, true}) {
      std::vector<std::string> line = args;
      if (flags_after) {
        // The second pass rebuilds the line from scratch with the flags after probe; both passes
        // must give the same Settings.
        line = {"cov", "probe"};
        line.insert(line.end(), c.args.begin(), c.args.end());
      }
      const Settings got = Read(line);
      EXPECT_EQ(got.endpoint, c.want.endpoint) << c.name;
      EXPECT_EQ(got.api_key, c.want.api_key) << c.name;
      EXPECT_EQ(got.legacy_endpoint, c.want.legacy_endpoint) << c.name;
      EXPECT_EQ(got.legacy_api_key, c.want.legacy_api_key) << c.name;
      EXPECT_EQ(got.dual_write, c.want.dual_write) << c.name;
    }
  }
}

TEST(Settings, AKeyThatDoesNotDecodeIsUsedRawAfterOneErrorLinePerCall) {
  testing::ScopedEnv env;
  for (const char* name : kVariables) env.Unset(name);
  // The coverage token is not valid base64 while the test-selection token is, so one side keeps
  // its raw text and the other decodes.
  env.Set("KORVANE_COVERAGE_SERVICE_TOKEN", "not-base64");
  env.Set("KORVANE_QVD_SERVICE_TOKEN", "a2V5");
  // Gathers what Read prints, so the single error line can be compared whole.
  testing::CapturedOutput out;
  const Settings got = Read({"cov", "probe"});
  // The chosen variable is used as it stands; it never falls through to the next one.
  EXPECT_EQ(got.api_key, "not-base64");
  EXPECT_EQ(got.legacy_api_key, "key");
  // Exactly one line for the one Resolve call; the offset counts from zero, so byte 3 is the
  // hyphen in "not-base64".
  EXPECT_EQ(out.err(), "failed to decode QVD token: illegal base64 data at input byte 3\n");
}

}  // namespace
}  // namespace zorv::cov::flag
