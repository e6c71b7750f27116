// Where the proxy client connects and how it retries and waits: plain settings, kept apart from
// client.h so that headers which only pass them on need not see gRPC.
#pragma once

#include <chrono>
#include <cstdint>

namespace zorv::util::grpc::client {

// How long a WriteTests stream may go without progress.
inline constexpr std::chrono::milliseconds kStreamIdle = std::chrono::minutes(5);

// How unary calls are retried; the defaults are the proxy's policy.
struct RetrySettings {
  int max_attempts = 9;
  // The wait before attempt n+1 is base_wait * 2^(n-1); no jitter.
  std::chrono::milliseconds base_wait{100};
};

// Where the client connects and how it waits; the defaults are the step runner's proxy.
struct Options {
  uint16_t port = 20001;
  RetrySettings retry;
  std::chrono::milliseconds stream_idle = kStreamIdle;
};

}  // namespace zorv::util::grpc::client
