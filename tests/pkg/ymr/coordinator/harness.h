// A local coordinator served on loopback for the coordinator's tests, over a store whose
// answers and failures each test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "pkg/ymr/coordinator/coordinator.h"
#include "support/testing.h"

namespace zorv::ymr::coordinator::testing {

// One StoreTestResults call.
struct StoredBatch {
  std::vector<std::string> args;
  std::vector<storage::TestResult> results;
  storage::CoverageResult coverage;
  hashing::SymbolHashMap hashes;
};

class FakeStorage : public storage::Storage {
 public:
  base::Result<void> StoreTestResults(const std::vector<std::string>& args,
                                      const std::vector<storage::TestResult>& results,
                                      const storage::CoverageResult& coverage,
                                      const storage::SymbolHashes& hashes) override {
    std::lock_guard lock(mu_);
    if (store_error) return base::Fail(*store_error);
    stored_.push_back({args, results, coverage, hashes});
    return {};
  }

  base::Result<storage::MatchResults> FindMatchingTestResults(const std::vector<std::string>& args,
                                                              const storage::SymbolHashes&,
                                                              std::string_view filter) override {
    looked_up_args = args;
    looked_up_filter = std::string(filter);
    if (find_error) return base::Fail(*find_error);
    return found;
  }

  std::vector<StoredBatch> stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }

  // Set before the coordinator is made.
  storage::MatchResults found;
  std::optional<base::Error> find_error;
  std::optional<base::Error> store_error;
  std::vector<std::string> looked_up_args;
  std::string looked_up_filter;

 private:
  std::mutex mu_;
  std::vector<StoredBatch> stored_;
};

// A coordinator of the command "pytest -x" with the given hashes, running.
class Served {
 public:
  explicit Served(hashing::SymbolHashMap hashes = {{"a.py:file", "h1"}},
                  std::function<void(FakeStorage&, zorv::testing::TempDir&)> prepare = {},
                  std::function<void(LocalOptions&)> configure = {}) {
    if (prepare) prepare(storage, dir);
    LocalOptions options;
    options.root = dir.str();
    options.report.open_in_browser = nullptr;
    options.report.temp_dir = dir.str();
    if (configure) configure(options);
    auto made = NewLocalTestCoordinator(storage, {"pytest", "-x"}, std::move(hashes), options);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return;
    coordinator = std::move(*made);
    coordinator->Run(base::Context::Background(), errors);
    EXPECT_NE(coordinator->GetPort(), 0);
  }

  // POSTs `body` to `path` on its own connection.
  base::http::Response Post(const std::string& path, const std::string& body) const {
    auto r = PostTo(coordinator->GetPort(), path, body);
    EXPECT_TRUE(r) << path << ": " << r.error().message();
    return r ? *r : base::http::Response{};
  }

  // The ids of one batch for `runner`, or {"<terminate>"} for the end mark.
  std::vector<std::string> Batch(const std::string& runner) const {
    auto r = Post("/tests/new-batch", R"({"runner_id":")" + runner + R"("})");
    auto batch = DecodeRequest<TestsBatchResponse>(r.body);
    EXPECT_TRUE(batch) << r.body;
    if (!batch) return {};
    if (batch->terminate) return {"<terminate>"};
    return batch->test_ids;
  }

  static base::Result<base::http::Response> PostTo(int port, const std::string& path,
                                                   const std::string& body) {
    base::http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    return Client().Do(base::Context::Background(), req);
  }

  static const base::http::Client& Client() {
    static const base::http::Client client([] {
      base::http::ClientOptions o;
      o.proxy_from_environment = false;
      o.timeout = std::chrono::seconds(60);
      return o;
    }());
    return client;
  }

  zorv::testing::TempDir dir;
  FakeStorage storage;
  ErrorQueue errors{ErrorQueue::kUnbounded};
  std::unique_ptr<LocalTestCoordinator> coordinator;
};

}  // namespace zorv::ymr::coordinator::testing
