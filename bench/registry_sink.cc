// A stand-in artifact registry for artifact_bench.sh: takes every PUT below /pkg/, reads its
// body (chunked or with a length) and drops it, and answers 201 with a registry answer. A PUT
// without the expected "Authorization: Pellomarc <token>" is counted as bad and answered 401.
// GET /stats tells how many files and bytes arrived, so the script can check that every file
// arrived whole; GET /reset clears the counts. Writes its port to the file named by the first
// argument.
//
// Each connection gets a thread of its own, started when it is accepted, as a plain threaded
// server does: a client that opens a connection per file pays for that, one that keeps its
// connections does not. An optional third argument holds the accepting back for that many
// milliseconds after each connection, a server slow to take new ones (a busy or distant one).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::chrono::milliseconds accept_delay) : delay_(accept_delay) {}

  // Called on the accepting thread right after each accept.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++live_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--live_ == 0) idle_.notify_all();
    }).detach();
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable idle_;
  int live_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: registry_sink <port file> <token> [accept delay ms]\n");
    return 2;
  }
  const std::string authorization = std::string("Pellomarc ") + argv[2];
  const std::chrono::milliseconds accept_delay(argc > 3 ? std::atol(argv[3]) : 0);
  std::atomic<long> files{0}, bytes{0}, bad{0};
  httplib::Server server;
  server.new_task_queue = [accept_delay] { return new ThreadPerConnection(accept_delay); };
  // A real server keeps a connection for many requests; the library's own default of five
  // would close it after every fifth.
  server.set_keep_alive_max_count(10000);
  // As any production server: without it the answer's head and body wait on each other's ACK
  // (Nagle against delayed ACK), some 40 ms per request on a reused connection.
  server.set_tcp_nodelay(true);
  server.Put("/pkg/.*", [&](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& read) {
    long received = 0;
    read([&](const char*, size_t n) {
      received += static_cast<long>(n);
      return true;
    });
    if (req.get_header_value("Authorization") != authorization) {
      ++bad;
      res.status = 401;
      return;
    }
    ++files;
    bytes += received;
    res.status = 201;
    res.set_content(R"({"sha256":"","packageId":"p1","versionId":"v1"})", "application/json");
  });
  server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("files=" + std::to_string(files) + " bytes=" + std::to_string(bytes) +
                        " bad=" + std::to_string(bad),
                    "text/plain");
  });
  server.Get("/reset", [&](const httplib::Request&, httplib::Response& res) {
    files = bytes = bad = 0;
    res.set_content("ok", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::ofstream(argv[1]) << port;
  return server.listen_after_bind() ? 0 : 1;
}
