// A stand-in artifact registry for artifact_bench.sh: takes every PUT, reads its body (chunked
// or with a length) and drops it, and answers 201. Writes its port to the file named by the
// first argument.
#include <httplib.h>

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: registry_sink <port file>\n");
    return 2;
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.Put(".*", [](const httplib::Request&, httplib::Response& res,
                      const httplib::ContentReader& read) {
    read([](const char*, size_t) { return true; });
    res.status = 201;
    res.set_content(R"({"sha256":""})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::ofstream(argv[1]) << port;
  return server.listen_after_bind() ? 0 : 1;
}
