// A real gRPC server on 127.0.0.1 standing in for the step runner's proxy: it implements every
// QvdProxy method, records each call with its request messages and metadata, and answers from a
// script of status codes and responses per method.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorv::testing {

struct RecordedCall {
  std::string method;  // "Forward", "WriteTests", ...
  // Client metadata as received (keys lower case), pseudo headers excluded.
  std::multimap<std::string, std::string> metadata;
  // The request messages, serialised; one for a unary call, one per message of a stream.
  std::vector<std::string> requests;

  // The first value of a metadata key, or nothing.
  std::optional<std::string> Metadata(const std::string& key) const;
  // The request of a unary call (the first message of a stream) parsed as M.
  template <class M>
  M Request(size_t index = 0) const {
    M m;
    if (index < requests.size()) m.ParseFromString(requests[index]);
    return m;
  }
};

struct ScriptedReply {
  ::grpc::StatusCode code = ::grpc::StatusCode::OK;
  std::string message;
  // The serialised response message sent with OK; empty gives the method's empty response.
  std::string response;
  // Held before answering; the wait ends early when the client cancels.
  std::chrono::milliseconds delay{0};

  static ScriptedReply Status(::grpc::StatusCode code, std::string message) {
    ScriptedReply r;
    r.code = code;
    r.message = std::move(message);
    return r;
  }
  static ScriptedReply With(const google::protobuf::MessageLite& response) {
    ScriptedReply r;
    r.response = response.SerializeAsString();
    return r;
  }
};

class FakeGrpcServer {
 public:
  // Listens on 127.0.0.1:<port>; 0 picks a free port. Fails the test (throws) when the port
  // cannot be bound.
  explicit FakeGrpcServer(uint16_t port = 0);
  ~FakeGrpcServer();
  FakeGrpcServer(const FakeGrpcServer&) = delete;
  FakeGrpcServer& operator=(const FakeGrpcServer&) = delete;

  uint16_t port() const;

  // Replies to `method` are taken from its queue in order; once it is empty, the method's
  // default (SetDefault) or OK with an empty response.
  void Enqueue(const std::string& method, ScriptedReply reply);
  void SetDefault(const std::string& method, ScriptedReply reply);

  std::vector<RecordedCall> calls() const;
  // The calls of one method, in arrival order.
  std::vector<RecordedCall> calls(const std::string& method) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::testing
