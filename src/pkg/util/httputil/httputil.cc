#include "pkg/util/httputil/httputil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/backoff.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/url.h"
#include "pkg/log/log.h"

namespace zorv::util::httputil {
namespace {

namespace http = base::http;

std::shared_ptr<const http::Client> MakeClient(std::chrono::milliseconds timeout) {
  http::ClientOptions co;
  co.proxy_from_environment = true;
  co.redirects = http::Redirects::follow;
  // What is downloaded here is run later (agents): never let a redirect drop it to clear text.
  co.refuse_https_downgrade = true;
  co.timeout = timeout;
  return std::make_shared<const http::Client>(co);
}

// One client for the whole process at the standard time limit, as calls hold no per-call
// state in it; another limit (tests) gets a client of its own for the call.
std::shared_ptr<const http::Client> ClientFor(std::chrono::milliseconds timeout) {
  static const std::shared_ptr<const http::Client> standard = MakeClient(DurableOptions{}.timeout);
  return timeout == DurableOptions{}.timeout ? standard : MakeClient(timeout);
}

// A temporary file beside the destination that replaces it only when committed. Where the file
// system allows, the file has no name until then (O_TMPFILE), so that an interrupt or a kill at
// any point leaves nothing behind; elsewhere it is a hidden name removed when not committed.
class TempFile {
 public:
  static base::Result<TempFile> CreateBeside(const std::string& dest) {
    const std::string dir = base::fs::Dir(dest);
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile(dest, "", fd);
    for (int tries = 0;; ++tries) {
      std::string path = HiddenName(dest);
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return TempFile(dest, std::move(path), fd);
      if (errno != EEXIST || tries >= 100) return base::Fail(base::SysError("open", path, errno));
    }
  }

  TempFile(TempFile&& o) noexcept
      : dest_(std::move(o.dest_)),
        path_(std::move(o.path_)),
        fd_(std::move(o.fd_)),
        committed_(o.committed_) {
    o.committed_ = true;
  }
  ~TempFile() {
    fd_.reset();
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
  }

  // Writes all of `data`; an error in the style of Go's os package otherwise.
  base::Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::SysError("write", Shown(), errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Gives the file its hidden name (when it has none yet), closes it and renames it over the
  // destination, which is thus replaced at once or not at all.
  base::Result<void> Commit() {
    if (path_.empty()) ZORV_CHECK(LinkIn());
    int fd = fd_.release();
    if (::close(fd) != 0) return base::Fail(base::SysError("close", path_, errno));
    if (::rename(path_.c_str(), dest_.c_str()) != 0) {
      return base::Fail(base::SysError("rename", path_ + " " + dest_, errno));
    }
    committed_ = true;
    return {};
  }

 private:
  TempFile(std::string dest, std::string path, int fd)
      : dest_(std::move(dest)), path_(std::move(path)), fd_(fd) {}

  static std::string HiddenName(const std::string& dest) {
    return base::fs::Join(
        {base::fs::Dir(dest), base::Sprintf(".%s.download-%x", base::fs::Base(dest),
                                            static_cast<uint64_t>(base::RandomUnit() * 1e15))});
  }

  // The unnamed file linked in under a fresh hidden name beside the destination.
  base::Result<void> LinkIn() {
    const std::string proc = base::Sprintf("/proc/self/fd/%d", fd_.get());
    for (int tries = 0;; ++tries) {
      std::string path = HiddenName(dest_);
      int r = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
      // Without /proc, by the descriptor itself (which needs a privilege the first does not).
      if (r != 0 && errno == ENOENT)
        r = ::linkat(fd_.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH);
      if (r == 0) {
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST || tries >= 100) return base::Fail(base::SysError("link", path, errno));
    }
  }

  // The file's name for messages: the destination while it has none of its own.
  const std::string& Shown() const { return path_.empty() ? dest_ : path_; }

  std::string dest_;
  std::string path_;  // empty while the file is unnamed
  base::UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace

std::chrono::nanoseconds DurableWait(int i) {
  auto extra = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(base::RandomUnit()));
  return base::Doubling(std::chrono::seconds(2), i) + extra;
}

namespace {

// The body is borrowed, never copied: it is sent as it stands on every attempt.
http::Request MakeRequest(std::string_view method, std::string_view url,
                          std::span<const std::string_view> body_pieces,
                          const std::map<std::string, std::string>& headers) {
  http::Request request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.body_pieces.assign(body_pieces.begin(), body_pieces.end());
  for (const auto& [name, value] : headers) request.headers.Set(name, value);
  return request;
}

// The one piece of a body given whole; none for no body.
std::span<const std::string_view> PiecesOf(const std::optional<std::string_view>& body) {
  if (!body) return {};
  return std::span(&*body, 1);
}

base::Result<http::Response> Durable(const base::Context& ctx, const http::Request& request,
                                     const OnAnswer& on_answer, const DurableOptions& o) {
  const auto client = ClientFor(o.timeout);

  std::optional<base::Error> last;
  for (int i = 0; i < o.attempts; ++i) {
    int failed_status = 0;
    bool handed_over = false;
    std::string failed_body;
    auto r = client->Stream(ctx, request, [&](const http::Response& head) -> http::BodySink {
      if (head.status_code >= 500 || head.status_code == 429) {
        failed_status = head.status_code;
        return [&failed_body](std::string_view chunk) {
          // Only an excerpt goes into the error: the rest is not worth holding.
          if (failed_body.size() + chunk.size() > http::kMaxHeldBody) return false;
          failed_body.append(chunk);
          return true;
        };
      }
      handed_over = true;
      return on_answer ? on_answer(head) : nullptr;
    });
    // From here the body belongs to the caller: a slow or broken body is its failure, not one
    // to send the request again for.
    if (handed_over) return r;
    if (failed_status != 0) {
      last = r ? base::Errorf("status %d: %v", failed_status, base::TrimSpace(failed_body))
               : base::Errorf("status %d", failed_status);
    } else {
      last = r ? base::Errorf("status %d", r->status_code) : r.error();
    }
    // A refused redirect is the same on every attempt.
    if (!r && r.error().Is(base::ErrorKind::permanent)) break;
    if (i + 1 >= o.attempts) break;
    auto wait = o.wait ? o.wait(i) : DurableWait(i);
    if (auto slept = ctx.Sleep(wait); !slept) return base::Fail(slept.error());
  }
  if (!last) last = base::Error("no attempt made");
  return base::Fail(base::Errorf("all retries failed, last error: %w", *last));
}

}  // namespace

base::Result<http::Response> RequestDurable(const base::Context& ctx, std::string_view method,
                                            std::string_view url,
                                            std::optional<std::string_view> body,
                                            const std::map<std::string, std::string>& headers,
                                            const OnAnswer& on_answer,
                                            const DurableOptions& options) {
  return Durable(ctx, MakeRequest(method, url, PiecesOf(body), headers), on_answer, options);
}

base::Result<http::Response> RequestDurable(const base::Context& ctx, std::string_view method,
                                            std::string_view url,
                                            std::optional<std::string_view> body,
                                            const std::map<std::string, std::string>& headers,
                                            const DurableOptions& options) {
  return RequestDurable(ctx, method, url, PiecesOf(body), headers, options);
}

base::Result<http::Response> RequestDurable(const base::Context& ctx, std::string_view method,
                                            std::string_view url,
                                            std::span<const std::string_view> body_pieces,
                                            const std::map<std::string, std::string>& headers,
                                            const DurableOptions& options) {
  std::string whole;
  http::Request request = MakeRequest(method, url, body_pieces, headers);
  request.body_limit = http::kMaxHeldBody;
  auto r = Durable(
      ctx, request,
      [&whole](const http::Response&) {
        return [&whole](std::string_view chunk) {
          whole.append(chunk);
          return true;
        };
      },
      options);
  if (!r) return r;
  r->body = std::move(whole);
  return r;
}

base::Result<void> DownloadFile(const base::Context& ctx, const std::string& dest,
                                const std::string& url, const DurableOptions& options) {
  log::Infof("Downloading file: %s from %s", dest, base::url::Redact(url));
  if (auto made = base::fs::MkdirAll(base::fs::Dir(dest), 0777); !made) {
    return base::Fail(base::Errorf("could not create nested directory: %s", made.error()));
  }
  // The body goes to a temporary file first: a failed download must not leave an empty or
  // partial file where a later run would take it for a downloaded agent.
  TempFile file = ZORV_TRY(TempFile::CreateBeside(dest));

  int status = 0;
  bool answered = false;
  std::optional<base::Error> write_error;
  auto r = RequestDurable(
      ctx, "GET", url, std::nullopt, {},
      [&](const http::Response& head) -> http::BodySink {
        answered = true;
        status = head.status_code;
        if (status < 200 || status > 299) return nullptr;
        return [&](std::string_view chunk) {
          if (auto w = file.Write(chunk); !w) {
            write_error = w.error();
            return false;
          }
          return true;
        };
      },
      options);
  if (!answered) {
    return base::Fail(
        base::Errorf("failed to make a request: %s", r ? base::Error("no answer") : r.error()));
  }
  if (status < 200 || status > 299) {
    return base::Fail(base::Errorf("download failed with status %d", status));
  }
  if (write_error) return base::Fail(base::Errorf("failed to copy: %s", *write_error));
  if (!r) return base::Fail(base::Errorf("failed to copy: %s", r.error()));
  if (auto done = file.Commit(); !done) {
    return base::Fail(base::Errorf("failed to copy: %s", done.error()));
  }
  return {};
}

}  // namespace zorv::util::httputil
