// Plain HTTP requests with a fixed number of attempts and back-off, for services reached outside
// the test-selection client, and the download of a URL into a file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"

namespace zorv::util::httputil {

// How RequestDurable tries; the defaults are the standard ones, other values are for tests.
struct DurableOptions {
  int attempts = 4;
  // Limit on each whole exchange: connecting, sending, the answer's head and its body.
  std::chrono::milliseconds timeout{10000};
  // The wait after failed attempt `i` (from 0); empty means DurableWait.
  std::function<std::chrono::nanoseconds(int i)> wait;
};

// The standard wait after failed attempt `i` (from 0): 2^i x 2 s plus a random extra drawn
// uniformly from [0, 1 s), so about 2, 4 and 8 s.
std::chrono::nanoseconds DurableWait(int i);

// Called once with the head of the answer that RequestDurable hands over (any status below 500
// other than 429); returns the sink for its body, or nullptr to discard it.
using OnAnswer = std::function<base::http::BodySink(const base::http::Response& head)>;

// Sends the request up to 4 times: a transport failure, 429 or a status of 500 or more is a
// failed attempt, followed by a wait that the context can end (its error is returned at once).
// Any other answer is handed to `on_answer` and its body streamed to the sink while the
// exchange's time limit runs; a failure from then on is returned as it is, never retried.
// Headers are set under their canonical names. After the last failed attempt the error is
// "all retries failed, last error: %w" over "status %d: %v" (trimmed body), "status %d" (the
// body could not be read) or the transport failure.
base::Result<base::http::Response> RequestDurable(const base::Context& ctx, std::string_view method,
                                                  std::string_view url,
                                                  std::optional<std::string_view> body,
                                                  const std::map<std::string, std::string>& headers,
                                                  const OnAnswer& on_answer,
                                                  const DurableOptions& options = {});

// As above with the answer's body read whole into Response::body.
base::Result<base::http::Response> RequestDurable(const base::Context& ctx, std::string_view method,
                                                  std::string_view url,
                                                  std::optional<std::string_view> body,
                                                  const std::map<std::string, std::string>& headers,
                                                  const DurableOptions& options = {});

// As above with the body in borrowed pieces sent one after another (http::Request::body_pieces),
// on every attempt without a copy: the pieces must stay alive until the call returns.
base::Result<base::http::Response> RequestDurable(const base::Context& ctx, std::string_view method,
                                                  std::string_view url,
                                                  std::span<const std::string_view> body_pieces,
                                                  const std::map<std::string, std::string>& headers,
                                                  const DurableOptions& options = {});

// Downloads `url` into `dest`, creating its parent directories. The body goes into a temporary
// file beside `dest` that replaces it only once a 2xx answer arrived whole; on any failure the
// temporary file is removed and `dest` is left as it was. Errors: "could not create nested
// directory: %s", "failed to make a request: %s", "download failed with status %d",
// "failed to copy: %s".
base::Result<void> DownloadFile(const base::Context& ctx, const std::string& dest,
                                const std::string& url, const DurableOptions& options = {});

}  // namespace zorv::util::httputil
