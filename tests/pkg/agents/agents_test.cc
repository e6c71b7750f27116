/*
 * Exercises the agents code through its Boundaries seam: Use turns copies of RecordingAgent
 * objects into the agent factory, and each case checks language validation, the data directory and
 * base URL rules, the per-step folder named from the step variables, downloads from a local HTTP
 * server, the joined setup script and the environment built for test processes. All agents of a
 * case share one Journal, so a case can assert which agents were called, in what order and with
 * which directory. The network-namespace case skips itself where that is unavailable, and the case
 * that replaces registered factories restores the built-in ones on exit.
 */
#include "pkg/agents/agents.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "fakes/http_server.h"
#include "pkg/agents/agents_fixture.h"
#include "support/private_net.h"

namespace zorv::agents {
namespace {

using testing::AgentsTest;
using testing::CapturedOutput;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Journal;
using testing::RecordingAgent;
using ::testing::UnorderedElementsAre;

// The four places of the real list, with their languages and versions.
std::vector<RecordingAgent> RealShapedAgents(Journal* j) {
  // The list order is the order of the download calls: java, python, ruby, unified; the
  // multi-language agents make "kotlin" and "dotnet" valid languages.
  return {RecordingAgent("java", {"java", "scala", "kotlin"}, "v2", j),
          RecordingAgent("python", {"python"}, "v3", j), RecordingAgent("ruby", {"ruby"}, "v2", j),
          RecordingAgent("unified", {"dotnet", "javascript"}, "v2", j)};
}

// Boundaries whose agent list is copies of `protos`.
Boundaries Use(const std::vector<RecordingAgent>& protos) {
  // The lambda captures protos by value, so each call builds fresh agents from the same
  // prototypes, and changes made to the originals after Use returns never reach the list.
  Boundaries bounds;
  bounds.agents = [protos] {
    std::vector<std::unique_ptr<Agent>> out;
    for (const auto& p : protos) out.push_back(std::make_unique<RecordingAgent>(p));
    return out;
  };
  return bounds;
}

// The process id as text, matching the "parallel_pid_<pid>" folder that CreateQvdEnvironment makes
// and CleanUpProcessFolder removes.
std::string Pid() { return base::Sprintf("%d", static_cast<int64_t>(getpid())); }

TEST_F(AgentsTest, ApplicabilityNeedsLanguageMatchAndPipelineForV2) {
  Journal j;
  RecordingAgent v2("a", {"java"}, "v2", &j);
  RecordingAgent v3("b", {"python"}, "v3", &j);
  struct Case {
    const Agent* agent;
    std::string language;
    bool pipeline;
    bool want;
  };
  // A v2 agent with no pipeline is never applicable, even for language ""; a v3 agent ignores the
  // pipeline; "Java" fails because matching is case-sensitive.
  const Case cases[] = {
      {&v2, "", false, false},      {&v2, "", true, true},       {&v2, "java", true, true},
      {&v2, "Java", true, false},   {&v2, "ruby", true, false},  {&v3, "", false, true},
      {&v3, "python", false, true}, {&v3, "java", false, false},
  };
  for (const auto& c : cases) {
    // Set or cleared per case, since applicability reads the pipeline variable at each call.
    if (c.pipeline) {
      env.Set("KORVANE_PIPELINE_ID", "p");
    } else {
      env.Unset("KORVANE_PIPELINE_ID");
    }
    EXPECT_EQ(IsApplicable(*c.agent, c.language), c.want)
        << c.agent->Version() << " " << c.language << " " << c.pipeline;
  }
}

TEST_F(AgentsTest, UnsupportedLanguageListsEveryLanguageSorted) {
  Journal j;
  Boundaries bounds = Use(RealShapedAgents(&j));
  // An empty language means any agent and is accepted; "kotlin" is accepted because it is one of
  // several languages of one agent.
  EXPECT_TRUE(ValidateLanguage("", bounds));
  EXPECT_TRUE(ValidateLanguage("kotlin", bounds));
  auto r = ValidateLanguage("Java", bounds);
  ASSERT_FALSE(r);
  // Seven names: java's three, python, ruby and unified's two, merged and sorted.
  EXPECT_EQ(r.error().message(),
            "unsupported language: \"Java\". Supported languages: dotnet, java, javascript, "
            "kotlin, python, ruby, scala");
  // Every operation that takes a language refuses it before touching anything.
  EXPECT_EQ(DownloadAll(base::Context::Background(), work.str(), "Java", bounds).error().message(),
            r.error().message());
  EXPECT_EQ(SetupAll(base::Context::Background(), work.str(), work.str(), "Java", bounds)
                .error()
                .message(),
            r.error().message());
  EXPECT_EQ(CreateQvdEnvironment(base::Context::Background(), work.str(), 0, "Java", 1, bounds)
                .error()
                .message(),
            r.error().message());
  // All three operations failed on the language alone, before any agent was called.
  EXPECT_TRUE(j.calls.empty());
}

TEST_F(AgentsTest, DataDirComesFromSettingThenHomeThenTmp) {
  struct Case {
    std::string data_dir, home, tmpdir, want;
  };
  // A set data directory wins, then HOME joined with ".zorv/qvd-agents" (a trailing slash on HOME
  // does not double), then TMPDIR, then "/tmp"; an empty value counts as unset.
  const Case cases[] = {
      {"/custom/dir", "/home/u", "/t", "/custom/dir"},
      {"", "/home/u", "/t", "/home/u/.zorv/qvd-agents"},
      {"", "/home/u/", "/t", "/home/u/.zorv/qvd-agents"},
      {"", "", "/var/tmp", "/var/tmp/.zorv/qvd-agents"},
      {"", "", "", "/tmp/.zorv/qvd-agents"},
  };
  for (const auto& c : cases) {
    env.Set("KORVANE_QVD_DATA_DIR", c.data_dir);
    env.Set("HOME", c.home);
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(GetDataDir(), c.want) << c.data_dir << "|" << c.home << "|" << c.tmpdir;
  }
}

TEST_F(AgentsTest, BaseURLFallsBackToDefaultAndJoinsCleanly) {
  EXPECT_EQ(GetBaseURL(), kDefaultBaseURL);
  EXPECT_EQ(AgentURL({"java/java-agent.jar"}),
            "https://storage.korvane.io/korvane-qvd/java/java-agent.jar");
  // An unparsable base is ignored rather than reported, so GetBaseURL falls back to the default.
  env.Set("KORVANE_QVD_BASE_URL", "http://[::1:bad/");
  EXPECT_EQ(GetBaseURL(), kDefaultBaseURL);
  env.Set("KORVANE_QVD_BASE_URL", "https://mirror.example/x//y/?sig=a%2Fb");
  EXPECT_EQ(GetBaseURL(), "https://mirror.example/x//y/?sig=a%2Fb");
  // The parts are joined after the base path, "x//y" collapses to "x/y", and the base's query
  // string is appended unchanged after the file name.
  EXPECT_EQ(AgentURL({"dotnet/qa", "linux", "amd64", "dotnet-agent.zip"}),
            "https://mirror.example/x/y/dotnet/qa/linux/amd64/dotnet-agent.zip?sig=a%2Fb");
}

TEST_F(AgentsTest, PerStepFolderIsNamedBuildStagePipelineStepNode) {
  SetStepVariables();
  auto folder = CreateAndGetKorvaneSubFolder(work.str());
  ASSERT_TRUE(folder) << folder.error().message();
  // Build 7 becomes "s7", then stage, pipeline, step and node joined with underscores; the folder
  // is created, not only named.
  EXPECT_EQ(*folder, work.str() + "/s7_stage_pipe_step_0");
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
}

TEST_F(AgentsTest, MissingOrUnsafeStepVariableMeansTheDataDirectory) {
  struct Case {
    std::string var, value, want_error;
  };
  const Case cases[] = {
      {"KORVANE_STEP_ID", "", "KORVANE_STEP_ID environment variable is not set"},
      {"KORVANE_NODE_INDEX", "", "KORVANE_NODE_INDEX environment variable is not set"},
      {"KORVANE_BUILD_ID", "..", "unsafe"},
      {"KORVANE_STAGE_ID", ".", "unsafe"},
      {"KORVANE_PIPELINE_ID", "../../etc", "unsafe"},
  };
  // Each case breaks one variable of a full set: an empty value is reported as not set by name,
  // while ".", ".." and values with path separators are rejected as unsafe.
  for (const auto& c : cases) {
    SetStepVariables();
    env.Set(c.var, c.value);
    auto r = getKorvaneSubFolderPath(work.str());
    ASSERT_FALSE(r) << c.var;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want_error));
    // AgentsFolder does not fail on these inputs; it falls back to the data directory itself.
    EXPECT_EQ(AgentsFolder(work.str()), work.str()) << c.var;
  }
}

TEST_F(AgentsTest, FirstMissingVariableInReadOrderIsNamed) {
  // Read order is step, pipeline, build, stage, node: with build and node both missing the
  // build is named.
  SetStepVariables();
  // Both are missing, yet the message names only the build variable, the earlier one in read
  // order.
  env.Unset("KORVANE_BUILD_ID");
  env.Unset("KORVANE_NODE_INDEX");
  EXPECT_EQ(getKorvaneSubFolderPath("/d").error().message(),
            "KORVANE_BUILD_ID environment variable is not set");
}

TEST_F(AgentsTest, DownloadAllFetchesApplicableAgentsIntoTheStepFolder) {
  zorv::testing::FakeHttpServer server;
  // The handler echoes the requested path into the body, so each file's content shows which URL
  // was fetched.
  server.SetHandler([](const zorv::testing::RecordedRequest& r) {
    zorv::testing::ScriptedResponse resp;
    resp.body = "content of " + r.path;
    return resp;
  });
  SetStepVariables();
  // The recorded path "/korvane-qvd/ruby/ruby-agent.zip" shows the base path and the agent path
  // meet with one slash.
  env.Set("KORVANE_QVD_BASE_URL", server.url() + "/korvane-qvd/");
  Journal j;
  auto agents = RealShapedAgents(&j);
  agents[0].download_path = "java/java-agent.jar";
  agents[2].download_path = "ruby/ruby-agent.zip";
  Boundaries bounds = Use(agents);
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);

  // With "ruby" only the ruby agent downloads; SetStepVariables provides the pipeline a v2 agent
  // needs.
  ASSERT_TRUE(DownloadAll(base::Context::Background(), work.str(), "ruby", bounds));
  const std::string folder = work.str() + "/s7_stage_pipe_step_0";
  EXPECT_THAT(j.calls, ElementsAre("ruby.Download:" + folder));
  EXPECT_EQ(zorv::testing::ReadFile(folder + "/ruby/ruby-agent.zip"),
            "content of /korvane-qvd/ruby/ruby-agent.zip");

  j.calls.clear();
  // An empty language downloads all four in list order; python has no download_path, so it is only
  // journaled.
  ASSERT_TRUE(DownloadAll(base::Context::Background(), work.str(), "", bounds));
  EXPECT_THAT(j.calls, ElementsAre("java.Download:" + folder, "python.Download:" + folder,
                                   "ruby.Download:" + folder, "unified.Download:" + folder));
  EXPECT_EQ(zorv::testing::ReadFile(folder + "/java/java-agent.jar"),
            "content of /korvane-qvd/java/java-agent.jar");
  // The success line is logged at info level, which is why log::Setup is called before the
  // downloads.
  EXPECT_THAT(captured.out(), HasSubstr("Successfully downloaded all agents\n"));
}

TEST_F(AgentsTest, DownloadOutsidePipelineSkipsV2AgentsAndStillSucceeds) {
  Journal j;
  auto agents = RealShapedAgents(&j);
  // SetUp cleared the pipeline variable, so the v2 agents are skipped; removing python, the only
  // v3 agent, leaves nothing applicable.
  agents.erase(agents.begin() + 1);  // no v3 agent: nothing applies
  Boundaries bounds = Use(agents);
  CapturedOutput captured;
  log::Setup(log::kLevelInfo);
  ASSERT_TRUE(DownloadAll(base::Context::Background(), work.str(), "", bounds));
  EXPECT_TRUE(j.calls.empty());
  EXPECT_EQ(captured.out(), "Successfully downloaded all agents\n");
}

TEST_F(AgentsTest, FirstFailedDownloadStopsTheRest) {
  // Only the pipeline is set, so the download directory is the data directory itself, as the
  // journaled calls show.
  env.Set("KORVANE_PIPELINE_ID", "p");
  Journal j;
  auto agents = RealShapedAgents(&j);
  agents[1].fail_download = "no network";
  Boundaries bounds = Use(agents);
  auto r = DownloadAll(base::Context::Background(), work.str(), "", bounds);
  ASSERT_FALSE(r);
  // The agent's message comes back wrapped with a prefix, and ruby and unified are never called.
  EXPECT_EQ(r.error().message(), "failed to download agents: no network");
  EXPECT_THAT(j.calls, ElementsAre("java.Download:" + work.str(), "python.Download:" + work.str()));
}

TEST_F(AgentsTest, PlainHttpDownloadsAreRefusedUnlessLoopback) {
  zorv::testing::FakeHttpServer server;
  const std::string dest = work.str() + "/a.jar";
  env.Set("KORVANE_QVD_BASE_URL", "http://mirror.example/korvane-qvd/");
  // Plain http to a non-loopback host is refused before any request, and the message names the
  // full URL.
  auto r = DownloadAgentFile(base::Context::Background(), {"java/java-agent.jar"}, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "refusing to download http://mirror.example/korvane-qvd/java/java-agent.jar: agents "
            "are downloaded over https only");
  // A scheme other than http or https fails even on loopback, and no file is created.
  env.Set("KORVANE_QVD_BASE_URL", "ftp://127.0.0.1/x/");
  EXPECT_FALSE(DownloadAgentFile(base::Context::Background(), {"a"}, dest));
  EXPECT_FALSE(std::filesystem::exists(dest));

  // "localhost" counts as loopback, so plain http is allowed and the fake server's default 200
  // answer is saved.
  env.Set("KORVANE_QVD_BASE_URL", "http://localhost:" + std::to_string(server.port()) + "/k/");
  ASSERT_TRUE(DownloadAgentFile(base::Context::Background(), {"java/java-agent.jar"}, dest));
  ASSERT_EQ(server.requests().size(), 1u);
  // The target is the base path followed by the agent path, with nothing added.
  EXPECT_EQ(server.requests()[0].target, "/k/java/java-agent.jar");
}

// A listener on `host` that answers every request with a small agent and counts connections.
class PlainServer {
 public:
  explicit PlainServer(const char* host) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &a.sin_addr);
    socklen_t len = sizeof a;
    // The address leaves port zero, so bind picks a free port and getsockname reads it back; ok_
    // reports whether all three steps succeeded.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 4) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // The 50 ms poll timeout lets the loop check stop_ at that interval instead of blocking in
        // accept, so the destructor's join returns.
        pollfd p{fd_, POLLIN, 0};
        if (stop_) return;
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted right after accept, so any accepted connection counts, even one that sends
        // nothing.
        ++connections_;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // A fixed five-byte "agent" body whatever was asked; the request is read once and ignored.
        const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagent";
        (void)::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  ~PlainServer() {
    // The listening socket is closed only after the thread has stopped using it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the server thread writes it while the test thread reads it.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// An http base on loopback that redirects to clear text elsewhere must not hand over what is
// there: the rule holds on every hop.
TEST_F(AgentsTest, PlainHttpRedirectAwayFromLoopbackIsRefused) {
  const std::string dest = work.str() + "/a.jar";
  // The lambda runs in a private network where the given address exists; status is empty when that
  // cannot be set up, and the case then skips.
  auto status = zorv::testing::InPrivateNetwork("192.0.2.2/32", [&] {
    PlainServer elsewhere("192.0.2.2");
    // Each check returns its own code, so the one EXPECT_EQ at the end names the check that
    // failed.
    if (!elsewhere.ok()) return 10;
    zorv::testing::FakeHttpServer base;
    const std::string target =
        "http://192.0.2.2:" + std::to_string(elsewhere.port()) + "/java-agent.jar";
    zorv::testing::ScriptedResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", target}};
    // Every request gets the 302, so a retry would show up as a second recorded request.
    base.SetDefault(moved);
    env.Set("KORVANE_QVD_BASE_URL", base.url() + "/k/");
    auto r = DownloadAgentFile(base::Context::Background(), {"java/java-agent.jar"}, dest);
    if (r) return 11;
    if (r.error().message().find("refusing a redirect to http outside loopback") ==
        std::string::npos) {
      return 12;
    }
    if (std::filesystem::exists(dest)) return 13;
    // Zero connections show the redirect was refused before any connection to its target.
    if (elsewhere.connections() != 0) return 14;
    if (base.requests().size() != 1) return 15;  // refused at once, not retried
    return 0;
  });
  if (!status) GTEST_SKIP() << "no network namespace on this machine";
  EXPECT_EQ(*status, 0);
}

// Two of the four agents give scripts; they are joined in list order into one sh run in the
// workspace, while Setup is still called on all four.
TEST_F(AgentsTest, SetupAllRunsTheJoinedScriptsOnceInTheWorkspace) {
  SetStepVariables();
  Journal j;
  auto agents = RealShapedAgents(&j);
  agents[0].script = "\necho java";
  agents[3].script = "\necho unified;";
  Boundaries bounds = Use(agents);
  struct Run {
    std::string program, script, dir;
  };
  std::vector<Run> runs;
  bounds.run_script = [&](const std::string& p, const std::string& s, const std::string& d) {
    runs.push_back({p, s, d});
    return base::Result<void>{};
  };
  ASSERT_TRUE(SetupAll(base::Context::Background(), work.str(), "/the/ws", "", bounds));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "sh");
  EXPECT_EQ(runs[0].script, "\necho java\necho unified;");
  EXPECT_EQ(runs[0].dir, "/the/ws");
  ASSERT_EQ(j.setup_configs.size(), 4u);
  // Setup sees the per-step folder as its temporary directory and the workspace given to SetupAll.
  EXPECT_EQ(j.setup_configs[0].TmpDir, work.str() + "/s7_stage_pipe_step_0");
  EXPECT_EQ(j.setup_configs[0].Workspace, "/the/ws");
  EXPECT_FALSE(j.setup_configs[0].IsPwsh);

  // YMR_PWSH "true" switches the program to pwsh and sets IsPwsh; the "dotnet" language leaves
  // only unified's script.
  env.Set("YMR_PWSH", "true");
  ASSERT_TRUE(SetupAll(base::Context::Background(), work.str(), "/the/ws", "dotnet", bounds));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].program, "pwsh");
  EXPECT_EQ(runs[1].script, "\necho unified;");
  EXPECT_TRUE(j.setup_configs.back().IsPwsh);

  // No script from any agent: no process at all.
  env.Set("YMR_PWSH", "TRUE");
  // Ruby's script is empty, so the joined script is empty and run_script is not called.
  ASSERT_TRUE(SetupAll(base::Context::Background(), work.str(), "/the/ws", "ruby", bounds));
  EXPECT_EQ(runs.size(), 2u);
}

// No run_script is set here, so the default runs a real shell; the script writes its $PWD and
// whatever it reads from standard input.
TEST_F(AgentsTest, SetupAllRunsARealShellAndReportsItsExit) {
  env.Set("KORVANE_PIPELINE_ID", "p");
  Journal j;
  RecordingAgent a("a", {"java"}, "v2", &j);
  a.script = "\nprintf '%s|%s' \"$PWD\" \"$(cat)\" > ran.txt;";
  Boundaries bounds = Use({a});
  ASSERT_TRUE(SetupAll(base::Context::Background(), work.str(), work.str(), "", bounds));
  // Ran in the workspace with an empty standard input.
  EXPECT_EQ(zorv::testing::ReadFile(work.path() / "ran.txt"), work.str() + "|");

  RecordingAgent b("b", {"java"}, "v2", &j);
  b.script = "\nexit 3";
  const Boundaries bounds2 = Use({b});
  // A nonzero exit becomes an error carrying the exit status, e.g. 3.
  auto r = SetupAll(base::Context::Background(), work.str(), work.str(), "", bounds2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to execute setup commands: exit status 3");
}

TEST_F(AgentsTest, SetupErrorOfAnAgentIsReturnedAndNothingRuns) {
  env.Set("KORVANE_PIPELINE_ID", "p");
  class Failing : public RecordingAgent {
   public:
    using RecordingAgent::RecordingAgent;
    base::Result<std::string> Setup(const SetupConfig&) const override {
      return base::Fail("could not unzip");
    }
  };
  Journal j;
  Boundaries bounds;
  // Built directly because Use copies through RecordingAgent, which would lose Failing's Setup
  // override.
  bounds.agents = [&j] {
    std::vector<std::unique_ptr<Agent>> v;
    auto first = std::make_unique<RecordingAgent>("a", std::set<std::string>{"java"}, "v2", &j);
    first->script = "\ntouch should-not-exist";
    v.push_back(std::move(first));
    v.push_back(std::make_unique<Failing>("b", std::set<std::string>{"java"}, "v2", &j));
    return v;
  };
  // Every agent's Setup runs before any script does, so the second agent's error stops the first
  // agent's script from running.
  auto r = SetupAll(base::Context::Background(), work.str(), work.str(), "", bounds);
  ASSERT_FALSE(r);
  // The agent's message is returned as is, with no prefix.
  EXPECT_EQ(r.error().message(), "could not unzip");
  EXPECT_FALSE(std::filesystem::exists(work.path() / "should-not-exist"));
}

TEST_F(AgentsTest, EnvironmentOutsidePipelineHasOnlyTheBaseVariables) {
  Journal j;
  RecordingAgent ymr("python", {"python"}, "v3", &j);
  ymr.vars = {{"PYTEST_PLUGINS", "p"}};
  auto agents = RealShapedAgents(&j);
  // Outside a pipeline only v3 agents apply, so this replacement of python is the only
  // contributor.
  agents[1] = ymr;
  Boundaries bounds = Use(agents);
  auto e = CreateQvdEnvironment(base::Context::Background(), work.str(), 2, "", 4, bounds);
  ASSERT_TRUE(e) << e.error().message();
  // The output path is the data directory followed by "/qvd/v2/callgraph/cg/", and it is created.
  const std::string out = work.str() + "/qvd/v2/callgraph/cg/";
  EXPECT_EQ(e->vars,
            (std::map<std::string, std::string>{
                {"QVD_OUTPUT_PATH", out}, {"QVD", "1"}, {"QVD_V2", "1"}, {"PYTEST_PLUGINS", "p"}}));
  EXPECT_THAT(e->list, UnorderedElementsAre("QVD_OUTPUT_PATH=" + out, "QVD=1", "QVD_V2=1",
                                            "PYTEST_PLUGINS=p"));
  EXPECT_TRUE(std::filesystem::is_directory(out));
  // One GetEnvVars call: only the applicable agent was asked.
  ASSERT_EQ(j.env_configs.size(), 1u);
  const EnvConfig& c = j.env_configs[0];
  EXPECT_EQ(c.TmpDir, work.str());
  EXPECT_EQ(c.OutDir, out);
  EXPECT_EQ(c.SplitIdx, 2);
  EXPECT_EQ(c.TotalThreads, 4);
  // A per-process folder under the data directory, created before the agent is called; SplitIdx
  // and TotalThreads pass through unchanged.
  EXPECT_EQ(c.ConfigTmpDir, work.str() + "/parallel_pid_" + Pid());
  EXPECT_TRUE(std::filesystem::is_directory(c.ConfigTmpDir));
  EXPECT_EQ(c.SkipFilePath, "");
}

TEST_F(AgentsTest, EnvironmentInPipelineHasEmptyListPathsAndLaterAgentsWin) {
  SetStepVariables();
  Journal j;
  auto agents = RealShapedAgents(&j);
  // Unified comes after java in the list, so its JAVA_TOOL_OPTIONS replaces java's while ONLY_JAVA
  // survives.
  agents[0].vars = {{"JAVA_TOOL_OPTIONS", "-javaagent:java"}, {"ONLY_JAVA", "1"}};
  agents[3].vars = {{"JAVA_TOOL_OPTIONS", "-javaagent:unified"}};
  Boundaries bounds = Use(agents);
  auto e = CreateQvdEnvironment(base::Context::Background(), work.str(), 0, "", 1, bounds);
  ASSERT_TRUE(e) << e.error().message();
  const std::string folder = work.str() + "/s7_stage_pipe_step_0";
  EXPECT_EQ(e->vars.at("QVD_OUTPUT_PATH"), folder + "/qvd/v2/callgraph/cg/");
  // Inside a pipeline both list-path variables are present, with empty values.
  EXPECT_EQ(e->vars.at("QVD_SKIP_FILE_PATH"), "");
  EXPECT_EQ(e->vars.at("QVD_FAILED_TESTS_FILE_PATH"), "");
  EXPECT_EQ(e->vars.at("JAVA_TOOL_OPTIONS"), "-javaagent:unified");
  EXPECT_EQ(e->vars.at("ONLY_JAVA"), "1");
  // Equal sizes mean the list holds one entry per key, with no duplicate from the overridden key.
  EXPECT_EQ(e->list.size(), e->vars.size());

  // With a language only its agent contributes.
  auto java = CreateQvdEnvironment(base::Context::Background(), work.str(), 0, "java", 1, bounds);
  ASSERT_TRUE(java);
  EXPECT_EQ(java->vars.at("JAVA_TOOL_OPTIONS"), "-javaagent:java");
}

TEST_F(AgentsTest, OutputDirectoryKeepsTheFormattedSlashes) {
  // The output directory is formatted, not joined: a data directory with a trailing slash
  // shows a double slash, while the configuration folder is a cleaned join.
  Journal j;
  Boundaries bounds = Use({RecordingAgent("python", {"python"}, "v3", &j)});
  // A data directory with a trailing slash yields "//" in the output path, while ConfigTmpDir
  // comes out without it.
  auto e = CreateQvdEnvironment(base::Context::Background(), work.str() + "/", 0, "", 1, bounds);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->vars.at("QVD_OUTPUT_PATH"), work.str() + "//qvd/v2/callgraph/cg/");
  EXPECT_EQ(j.env_configs.at(0).ConfigTmpDir, work.str() + "/parallel_pid_" + Pid());
}

TEST_F(AgentsTest, CleanUpRemovesOnlyThisProcessFolder) {
  SetStepVariables();
  Journal j;
  Boundaries bounds = Use({RecordingAgent("python", {"python"}, "v3", &j)});
  ASSERT_TRUE(CreateQvdEnvironment(base::Context::Background(), work.str(), 0, "", 1, bounds));
  const std::string folder = work.str() + "/s7_stage_pipe_step_0";
  const std::string mine = folder + "/parallel_pid_" + Pid();
  // Another process's folder and this process's folder with a nested file, to show only this
  // process's folder is removed.
  work.Write("s7_stage_pipe_step_0/parallel_pid_1/keep", "x");
  work.Write("s7_stage_pipe_step_0/parallel_pid_" + Pid() + "/qvd/v2/java/config/config_0.ini",
             "x");
  // The output directory under the per-step folder is kept.
  CleanUpProcessFolder(work.str());
  EXPECT_FALSE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(folder + "/parallel_pid_1/keep"));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/qvd/v2/callgraph/cg"));
  // Nothing to remove is no error.
  CleanUpProcessFolder(work.str());
}

TEST_F(AgentsTest, CleanUpWithUnsafeStepValueStaysInTheDataDirectory) {
  SetStepVariables();
  const std::string data = work.str() + "/data";
  work.Write("data/parallel_pid_" + Pid() + "/f", "x");
  work.Write("victim/parallel_pid_" + Pid() + "/f", "x");
  // An unsafe node index makes the per-step folder fall back to the data directory, so cleanup
  // removes the data directory's own pid folder and never the one the relative path would reach.
  env.Set("KORVANE_NODE_INDEX", "../../victim");
  CleanUpProcessFolder(data);
  EXPECT_FALSE(std::filesystem::exists(data + "/parallel_pid_" + Pid()));
  EXPECT_TRUE(std::filesystem::exists(work.path() / ("victim/parallel_pid_" + Pid()) / "f"));
}

TEST_F(AgentsTest, RegisteredFactoriesFormTheListInPlaceOrder) {
  // The built-in agents register themselves on first use; do that first so they cannot
  // overwrite the places set below, and put them back whatever happens.
  (void)getAllAgents();
  struct Restore {
    // Runs at scope exit, including an early return from a failed ASSERT.
    ~Restore() { RegisterBuiltinAgents(); }
  } restore;
  Journal j;
  SetAgentFactory(AgentPlace::unified, [&j](const Boundaries&) {
    return std::make_unique<RecordingAgent>("u", std::set<std::string>{"dotnet"}, "v2", &j);
  });
  SetAgentFactory(AgentPlace::java, [&j](const Boundaries&) {
    return std::make_unique<RecordingAgent>("j", std::set<std::string>{"java"}, "v2", &j);
  });
  SetAgentFactory(AgentPlace::python, [](const Boundaries&) { return std::unique_ptr<Agent>(); });
  SetAgentFactory(AgentPlace::ruby, nullptr);
  // The list follows place order, java before unified, whatever the registration order; a null
  // factory and a factory returning no agent both leave their place out, giving two agents.
  auto list = getAllAgents();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(*list[0]->SupportedLanguages().begin(), "java");
  EXPECT_EQ(*list[1]->SupportedLanguages().begin(), "dotnet");
}

}  // namespace
}  // namespace zorv::agents
