// A stand-in coverage service for cov_upload_bench.sh: answers presign requests with a location
// on itself, takes the Parquet bytes put there and answers completions with 204. GET /stats
// tells what it received, so the script can check that every report arrived whole. Writes its
// port to the file named by the first argument; with a second, keeps the last Parquet bytes
// received in that file, so that runs of two builds can be compared byte for byte.
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cov_sink <port file> [<last body file>]\n");
    return 2;
  }
  std::atomic<long> presigned{0}, stored{0}, stored_bytes{0}, parquet{0}, completed{0}, bad{0};
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  int port = 0;
  const std::string keep = argc > 2 ? argv[2] : "";
  server.Post(R"(/coverage/api/v1/accounts/[^/]+/reports/upload)",
              [&](const httplib::Request& req, httplib::Response& res) {
                if (req.get_header_value("X-Api-Key").empty()) ++bad;
                const long n = ++presigned;
                res.set_content("{\"external_id\":\"r" + std::to_string(n) +
                                    "\",\"location\":\"http://127.0.0.1:" + std::to_string(port) +
                                    "/bucket/r" + std::to_string(n) + "?sig=s\"}",
                                "application/json");
              });
  server.Put(R"(/bucket/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("X-Api-Key")) ++bad;
    ++stored;
    stored_bytes += static_cast<long>(req.body.size());
    if (req.body.size() > 8 && req.body.starts_with("PAR1") && req.body.ends_with("PAR1")) {
      ++parquet;
    }
    if (!keep.empty()) {
      std::ofstream(keep, std::ios::binary | std::ios::trunc)
          .write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
    }
    res.status = 200;
  });
  server.Put(R"(/coverage/api/v1/accounts/[^/]+/reports/[^/]+/complete)",
             [&](const httplib::Request&, httplib::Response& res) {
               ++completed;
               res.status = 204;
             });
  server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("presigned=" + std::to_string(presigned) + " stored=" + std::to_string(stored) +
                        " parquet=" + std::to_string(parquet) +
                        " bytes=" + std::to_string(stored_bytes) +
                        " completed=" + std::to_string(completed) + " bad=" + std::to_string(bad),
                    "text/plain");
  });
  server.Get("/reset", [&](const httplib::Request&, httplib::Response& res) {
    presigned = stored = stored_bytes = parquet = completed = bad = 0;
    res.set_content("ok", "text/plain");
  });
  port = server.bind_to_any_port("127.0.0.1");
  std::ofstream(argv[1]) << port;
  return server.listen_after_bind() ? 0 : 1;
}
