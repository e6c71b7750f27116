// A real HTTP server on 127.0.0.1 that records what it receives and answers from a script.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorv::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // the raw request target: path and query as sent
  std::string path;
  std::string query;                                         // after "?", raw
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The first value of a header, matched without case; nothing when absent.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;        // "" gives the standard reason phrase
  bool omit_reason = false;  // send the status line as "HTTP/1.1 404" with no reason at all
  // Sent as given; Content-Length is added unless Content-Length or Transfer-Encoding is here
  // (then the body is sent as it stands, e.g. already chunked).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the status line is sent
  bool close_without_answer = false;   // drop the connection instead of answering
  // Send the head and this many body bytes, then stall for `stall` (or drop when zero).
  std::optional<size_t> partial_body_bytes;
  std::chrono::milliseconds stall{0};
};

// A response of `status` with `body` and `headers`, sent at once.
inline ScriptedResponse Answer(int status, std::string body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class FakeHttpServer {
 public:
  // Plain HTTP on 127.0.0.1 with a free port.
  FakeHttpServer();
  // HTTPS with the given PEM files; when `client_ca_file` is set, client certificates signed by
  // it are required.
  FakeHttpServer(const std::string& cert_file, const std::string& key_file,
                 const std::string& client_ca_file = "");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;

  // Answers are taken from the queue in order; when it is empty, the handler answers if set,
  // else the default answer (200 with an empty body).
  void Enqueue(ScriptedResponse response);
  void SetDefault(ScriptedResponse response);
  void SetHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  void ClearRequests();
  // How many connections were accepted (TLS handshakes that failed included).
  int connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::testing
