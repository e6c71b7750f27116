// The agent server's driver for ymr_coord_bench.sh.
//
//   ymr_coord_run serve <store dir> <port file>
//       a local coordinator whose collecting runner collected nothing (a collect-only style
//       run: every batch request is answered with the end mark); serves until SIGTERM or SIGINT.
//   ymr_coord_run handout <store dir> <tests> <runners>
//       collects <tests> tests and hands them out to <runners> runners, each on one kept-alive
//       connection asking until the end mark; checks every test came exactly once.
//   ymr_coord_run requests <port> <count> <runners>
//       <count> batch requests spread over <runners> kept-alive connections to any server on
//       127.0.0.1:<port> that answers them with the end mark.
//
// The last two print "requests=<n> seconds=<s>" for the timed part; every mode exits 1 with a
// message when an answer is not what it must be.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agent_conn.h"
#include "base/json.h"
#include "pkg/ymr/coordinator/coordinator.h"
#include "pkg/ymr/storage/storage.h"

namespace {

using zorv::bench::Conn;
using zorv::bench::Die;
using zorv::ymr::coordinator::TestsBatchResponse;

std::string BatchBody(int runner) { return R"({"runner_id":")" + std::to_string(runner) + "\"}"; }

std::unique_ptr<zorv::ymr::coordinator::LocalTestCoordinator> Start(
    zorv::ymr::storage::Storage& store, const std::string& dir,
    zorv::ymr::coordinator::ErrorQueue& errors) {
  zorv::ymr::coordinator::LocalOptions options;
  options.root = dir;
  options.no_report = true;
  auto made = zorv::ymr::coordinator::NewLocalTestCoordinator(store, {"pytest"},
                                                              {{"src/a.py:file", "h"}}, options);
  if (!made) Die(made.error().message());
  (*made)->Run(zorv::base::Context::Background(), errors);
  if ((*made)->GetPort() == 0) Die("the coordinator does not listen");
  return std::move(*made);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Serve(const std::string& dir, const std::string& port_file) {
  // Blocked before any thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  zorv::ymr::storage::LocalStorage store(dir + "/.ymr");
  zorv::ymr::coordinator::ErrorQueue errors(zorv::ymr::coordinator::ErrorQueue::kUnbounded);
  auto c = Start(store, dir, errors);
  Conn conn(c->GetPort());
  if (conn.Post("/tests/collected", R"({"runner_id":"0","tests":{}})").first != 200) {
    Die("collected tests were refused");
  }
  std::ofstream(port_file) << c->GetPort() << "\n";
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

int Handout(const std::string& dir, int tests, int runners) {
  zorv::ymr::storage::LocalStorage store(dir + "/.ymr");
  zorv::ymr::coordinator::ErrorQueue errors(zorv::ymr::coordinator::ErrorQueue::kUnbounded);
  auto c = Start(store, dir, errors);
  std::string collected = R"({"runner_id":"0","tests":{)";
  for (int i = 0; i < tests; ++i) {
    if (i) collected += ',';
    collected +=
        "\"tests/test_mod.py::test_" + std::to_string(i) + R"(":{"prevent_skipping":false})";
  }
  collected += "}}";
  {
    Conn conn(c->GetPort());
    if (conn.Post("/tests/collected", collected).first != 200) Die("collected tests were refused");
  }

  std::mutex mu;
  std::unordered_set<std::string> seen;
  std::atomic<long> requests{0};
  std::atomic<bool> duplicate{false};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < runners; ++r) {
    threads.emplace_back([&, r] {
      Conn conn(c->GetPort());
      const std::string body = BatchBody(r);
      std::vector<std::string> mine;
      for (;;) {
        auto [status, answer] = conn.Post("/tests/new-batch", body);
        ++requests;
        if (status != 200) Die("batch answered " + std::to_string(status));
        auto batch = zorv::base::json::Parse(answer);
        if (!batch) Die("batch answer is no JSON: " + answer);
        TestsBatchResponse b;
        if (!b.ReadJSON(*batch)) Die("batch answer is no batch: " + answer);
        if (b.terminate) break;
        mine.insert(mine.end(), b.test_ids.begin(), b.test_ids.end());
      }
      std::lock_guard lock(mu);
      for (auto& id : mine) {
        if (!seen.insert(std::move(id)).second) duplicate = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double s = Seconds(t0);
  if (duplicate) Die("a test was handed out twice");
  if (static_cast<int>(seen.size()) != tests) {
    Die("handed out " + std::to_string(seen.size()) + " of " + std::to_string(tests));
  }
  std::printf("requests=%ld seconds=%.4f\n", requests.load(), s);
  return 0;
}

int Requests(int port, long count, int runners) {
  std::atomic<long> next{0};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < runners; ++r) {
    threads.emplace_back([&, r] {
      Conn conn(port);
      const std::string body = BatchBody(r);
      while (next.fetch_add(1) < count) {
        auto [status, answer] = conn.Post("/tests/new-batch", body);
        if (status != 200 || answer != "{\"terminate\":true}\n") {
          Die("unexpected answer " + std::to_string(status) + " " + answer);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("requests=%ld seconds=%.4f\n", count, Seconds(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "serve") return Serve(args[1], args[2]);
  if (args.size() == 4 && args[0] == "handout") {
    return Handout(args[1], std::stoi(args[2]), std::stoi(args[3]));
  }
  if (args.size() == 4 && args[0] == "requests") {
    return Requests(std::stoi(args[1]), std::stol(args[2]), std::stoi(args[3]));
  }
  Die("usage: serve <dir> <port file> | handout <dir> <tests> <runners> | "
      "requests <port> <count> <runners>");
}
