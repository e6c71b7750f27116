// Set-up shared by the language agents' tests: the agents' environment switches cleared, a home
// directory and an os-release file of the test's own, and a check of an agent's download.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/http_server.h"
#include "pkg/agents/agents.h"
#include "pkg/agents/agents_fixture.h"
#include "pkg/agents/java.h"
#include "pkg/agents/unified.h"
#include "support/testing.h"

namespace zorv::agents::testing {

inline const std::vector<std::string> kLangVariables = {
    "KORVANE_QVD_QA_ENV",
    "KORVANE_WORKSPACE",
    "KORVANE_STEP_INDEX",
    "KORVANE_QVD_DISABLE_PYTHON_CODE_MODIFICATIONS",
    "KORVANE_QVD_DISABLE_JUNIT_INSTRUMENTATION",
    "CI_ENABLE_RUNTESTV2_JS_FF",
    "CI_ENABLE_RUNTESTV2_JAVA_V2_FF",
    "CI_ENABLE_RUNTESTV2_PYTHON_V2_FF",
    "DEBUG"};

class LangTest : public AgentsTest {
 protected:
  void SetUp() override {
    AgentsTest::SetUp();
    for (const auto& v : kLangVariables) env.Unset(v);
    env.Set("HOME", home.str());
  }
  // An EnvConfig laid out as CreateQvdEnvironment lays it out in `agents_dir`.
  EnvConfig Config(const std::string& agents_dir, int idx = 0) const {
    EnvConfig c;
    c.TmpDir = agents_dir;
    c.OutDir = agents_dir + "/qvd/v2/callgraph/cg/";
    c.SplitIdx = idx;
    c.ConfigTmpDir = agents_dir + "/parallel_pid_42";
    c.TotalThreads = 1;
    return c;
  }

  zorv::testing::TempDir home;
  zorv::testing::TempDir agents;
  // Missing: a glibc machine.
  std::string os_release = home.str() + "/os-release";
};

// Downloads with `agent` from a loopback server, with and without the QA switch, and checks the
// request path and the destination; then a refused download logs `failure_line` + the error.
inline void ExpectDownload(ScopedEnv& env, const Agent& agent, const std::string& plain_path,
                           const std::string& qa_path, const std::string& dest_relative,
                           const std::string& failure_line) {
  zorv::testing::FakeHttpServer server;
  server.SetHandler([](const zorv::testing::RecordedRequest& r) {
    zorv::testing::ScriptedResponse resp;
    resp.body = "content of " + r.path;
    return resp;
  });
  env.Set("KORVANE_QVD_BASE_URL", server.url() + "/korvane-qvd/");
  zorv::testing::TempDir dir;
  const std::string dest = dir.str() + "/" + dest_relative;
  for (bool qa : {false, true}) {
    SCOPED_TRACE(qa ? "qa" : "plain");
    if (qa) {
      env.Set("KORVANE_QVD_QA_ENV", "QA_ENV_ENABLED");
    } else {
      env.Set("KORVANE_QVD_QA_ENV", "qa_env_enabled");  // only the exact text switches
    }
    server.ClearRequests();
    ASSERT_TRUE(agent.Download(base::Context::Background(), dir.str()));
    const std::string expected = "/korvane-qvd/" + (qa ? qa_path : plain_path);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, expected);
    EXPECT_EQ(zorv::testing::ReadFile(dest), "content of " + expected);
  }

  env.Set("KORVANE_QVD_QA_ENV", "");
  env.Set("KORVANE_QVD_BASE_URL", "http://mirror.example/korvane-qvd/");
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  auto r = agent.Download(base::Context::Background(), dir.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(captured.err(), failure_line + ": " + r.error().message() + "\n");
}

}  // namespace zorv::agents::testing
