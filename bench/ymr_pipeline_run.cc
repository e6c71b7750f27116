// The drivers of ymr_pipeline_bench.sh.
//
//   ymr_pipeline_run service <port file> <tests> <sample file>
//       a stand-in test-selection service: hands out test ids "t/test_<i>" two per batch until
//       <tests> are out, then the end mark; takes results, the savings record and report
//       uploads. The first results body it gets is written to <sample file>. GET /stats tells
//       what it received, GET /reset starts it afresh. Serves until killed.
//   ymr_pipeline_run agents <tests> <conns>
//       the test command: agents on <conns> kept-alive connections to $YMR_SERVER that post the
//       collected tests once, then ask for batches and post a result for every test until the
//       end mark; exits 1 unless every answer was 200 and <tests> results went out.
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_conn.h"
#include "base/json.h"
#include "pkg/ymr/coordinator/coordinator.h"

namespace {

using zorv::bench::Conn;
using zorv::bench::Die;

// The test results a results body carries: its "duration_ns" keys before the hashes.
long CountResults(std::string_view body) {
  const size_t hashes = body.find("\"hashes\":");
  body = body.substr(0, hashes);
  long n = 0;
  for (size_t at = body.find("\"duration_ns\""); at != std::string_view::npos;
       at = body.find("\"duration_ns\"", at + 1)) {
    ++n;
  }
  return n;
}

int Service(const std::string& port_file, long tests, const std::string& sample_file) {
  std::atomic<long> next{0}, batches{0}, results{0}, result_tests{0}, result_bytes{0}, savings{0},
      other{0};
  std::atomic<bool> sampled{false};
  httplib::Server server;
  // One thread per kept-alive connection: 64 agents' connections and wrk's at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(160); };
  server.Post("/v3/tests/new-batch", [&](const httplib::Request&, httplib::Response& res) {
    ++batches;
    const long i = next.fetch_add(2);
    std::string body;
    if (i >= tests) {
      body = R"({"terminate":true})";
    } else {
      body = R"({"test_ids":["t/test_)" + std::to_string(i) + "\"";
      if (i + 1 < tests) body += R"(,"t/test_)" + std::to_string(i + 1) + "\"";
      body += "]}";
    }
    res.set_content(body, "application/json");
  });
  server.Post("/v3/tests/results", [&](const httplib::Request& req, httplib::Response& res) {
    ++results;
    result_tests += CountResults(req.body);
    result_bytes += static_cast<long>(req.body.size());
    if (!sampled.exchange(true)) std::ofstream(sample_file, std::ios::binary) << req.body;
    res.status = 200;
  });
  server.Post("/v3/tests/collected", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"tests_selected":)" + std::to_string(tests) + R"(,"total_tests":)" +
                        std::to_string(tests) + "}",
                    "application/json");
  });
  server.Post("/savings", [&](const httplib::Request&, httplib::Response& res) {
    ++savings;
    res.status = 200;
  });
  server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("batches=" + std::to_string(batches) + " results=" + std::to_string(results) +
                        " tests=" + std::to_string(result_tests) +
                        " bytes=" + std::to_string(result_bytes) +
                        " savings=" + std::to_string(savings) + " other=" + std::to_string(other),
                    "text/plain");
  });
  server.Get("/reset", [&](const httplib::Request&, httplib::Response& res) {
    next = batches = results = result_tests = result_bytes = savings = other = 0;
    res.set_content("ok", "text/plain");
  });
  server.set_error_handler([&](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) ++other;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::ofstream(port_file) << port << "\n";
  return server.listen_after_bind() ? 0 : 1;
}

int Agents(long tests, int conns) {
  const char* server = std::getenv("YMR_SERVER");
  if (server == nullptr) Die("YMR_SERVER is not set");
  const std::string_view url(server);
  const int port = std::atoi(std::string(url.substr(url.rfind(':') + 1)).c_str());
  {
    std::string collected = R"({"runner_id":"0","tests":{)";
    for (long i = 0; i < tests; ++i) {
      if (i) collected += ',';
      collected += "\"t/test_" + std::to_string(i) + R"(":{})";
    }
    collected += "}}";
    Conn conn(port);
    if (auto [status, body] = conn.Post("/tests/collected", collected); status != 200) {
      Die("collected tests answered " + std::to_string(status) + ": " + body);
    }
  }
  std::atomic<long> ran{0};
  std::vector<std::thread> agents;
  for (int a = 0; a < conns; ++a) {
    agents.emplace_back([&] {
      Conn conn(port);
      for (;;) {
        auto [status, answer] = conn.Post("/tests/new-batch", R"({"runner_id":"0"})");
        if (status != 200) Die("batch answered " + std::to_string(status) + ": " + answer);
        auto json = zorv::base::json::Parse(answer);
        zorv::ymr::coordinator::TestsBatchResponse batch;
        if (!json || !batch.ReadJSON(*json)) Die("batch answer is no batch: " + answer);
        if (batch.terminate) return;
        std::string body = R"({"runner_id":"0","tests":{)";
        for (size_t i = 0; i < batch.test_ids.size(); ++i) {
          if (i) body += ',';
          body += "\"" + batch.test_ids[i] + R"(":{"status":"passed","duration_ns":1500000})";
        }
        body += R"(},"ignore_patterns":[],"coverage":{"files":{}}})";
        auto [rstatus, ranswer] = conn.Post("/tests/results", body);
        if (rstatus != 200) Die("results answered " + std::to_string(rstatus) + ": " + ranswer);
        ran += static_cast<long>(batch.test_ids.size());
      }
    });
  }
  for (auto& t : agents) t.join();
  if (ran != tests) Die("ran " + std::to_string(ran) + " of " + std::to_string(tests) + " tests");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "service") {
    return Service(args[1], std::stol(args[2]), args[3]);
  }
  if (args.size() == 3 && args[0] == "agents")
    return Agents(std::stol(args[1]), std::stoi(args[2]));
  Die("usage: service <port file> <tests> <sample file> | agents <tests> <conns>");
}
