// The artifact registry client: the push URL, the authenticated streamed PUT, the rule that
// tells final failures from passing ones, the retries and the upload workers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include "base/backoff.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_fields.h"
#include "base/out.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/time.h"
#include "base/url.h"
#include "base/urljoin.h"
#include "pkg/artifact/artifact_internal.h"

namespace zorv::artifact::internal {
namespace {

namespace http = base::http;
namespace json = base::json;
using base::Error;
using base::Errorf;
using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Sprintf;

// Named in the messages for a missing token and for a token that cannot go into a header.
constexpr std::string_view kTokenVar = "KORVANE_QDX_TOKEN";
// Only the first 4096 bytes of an answer are kept, both for the error text and for reading the
// registry's JSON on success. A successful answer longer than this no longer parses, so its hash
// and ids stay empty.
constexpr size_t kExcerptBytes = 4096;
// Counts every attempt, the first one included, so a file is sent at most three times.
constexpr int kAttempts = 3;
// Caps the workers and also sizes the client's pool of kept connections in ClientOptionsFor.
constexpr size_t kMaxWorkers = 5;

// Appended only to 401 and 403 answers.
constexpr std::string_view kQuotaHint =
    "\nHint: if your account's native artifact storage quota is exceeded, uploads are blocked. "
    "Check your storage usage in Korvane or contact your administrator.";

// A failure that retrying cannot mend; it shows exactly its cause's text.
Error Permanent(const Error& cause) {
  // The message is copied unchanged, so wrapping adds no text. Only the kind changes, and that
  // kind is what IsFinal looks for.
  return Error(cause.message(), ErrorKind::permanent).Wrapping(cause);
}

// Besides the permanent kind, errors of kind not_exist or permission also stop UploadWithRetry at
// once, since another attempt would meet the same condition.
bool IsFinal(const Error& e) {
  return e.Is(ErrorKind::permanent) || e.Is(ErrorKind::not_exist) || e.Is(ErrorKind::permission);
}

// A header value may not hold a byte that would end or cut the header line.
bool HeaderSafe(std::string_view v) {
  // The view is built with an explicit length of 3 so that the NUL is part of the set. A plain
  // "\r\n\0" literal would end at the NUL and leave it out.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The token never leaves the process: should the registry echo it in an answer, the excerpt
// we print shows a placeholder instead.
std::string Redact(std::string text, std::string_view token) {
  // An empty token would be found at every position, so the text is returned unchanged.
  if (token.empty()) return text;
  // Each search resumes right after the placeholder just inserted.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "[redacted]");
    // "[redacted]" is 10 characters long. Skipping past it keeps a token that occurs inside the
    // placeholder, such as "act", from being found again without end.
    at += 10;
  }
  return text;
}

http::ClientOptions ClientOptionsFor(const Registry::Options& o) {
  http::ClientOptions c;
  c.proxy_from_environment = false;
  // A followed redirect would report a file that was never stored as uploaded.
  c.redirects = http::Redirects::none;
  // The flag's nanoseconds are truncated to milliseconds. For example, the default 10 minutes
  // becomes 600000 ms.
  c.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout);
  c.connect_timeout = std::chrono::seconds(30);
  c.tls_handshake_timeout = std::chrono::seconds(10);
  c.response_header_timeout = std::chrono::seconds(60);
  c.tcp_keepalive = std::chrono::seconds(30);
  // One connection per worker, opened once rather than once per file.
  c.keep_alive_connections = static_cast<int>(kMaxWorkers);
  return c;
}

// Reads a local file as a request body, in the chunks the client asks for.
class FileSource {
 public:
  // Holds the descriptor without owning it. PushEntry's UniqueFd closes it once the request is
  // done, so a FileSource must not outlive that call.
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A read interrupted by a signal (EINTR) is repeated. Any other errno fails with the path. At
  // end of file the 0 bytes that read returns are passed on as they are.
  Result<size_t> operator()(char* buf, size_t size) const {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(base::SysError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

// The optional fields a successful answer may carry. Any other member is not read.
struct RegistryAnswer {
  std::string sha256, packageId, versionId;
  Result<void> ReadJSON(const nlohmann::json& v);
};

constexpr json::Fields kRegistryAnswerFields{"artifact.pushResponse",
                                             json::Member("sha256", &RegistryAnswer::sha256),
                                             json::Member("packageId", &RegistryAnswer::packageId),
                                             json::Member("versionId", &RegistryAnswer::versionId)};

// Gives RegistryAnswer its ReadJSON from the field table above.
ZORV_JSON_READ_FIELDS(RegistryAnswer, kRegistryAnswerFields)

}  // namespace

std::string NormalizePkgURL(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.ends_with('/')) t.remove_suffix(1);
  if (t.empty()) return "";
  if (t.find("://") == std::string_view::npos) return "https://" + std::string(t);
  return std::string(t);
}

// Example: path "/N/v7//d/f.bin" gives the pieces N, v7, d and f.bin. Empty pieces are dropped, so
// leading or doubled slashes add no segments.
Result<std::string> BuildPushURL(std::string_view base_url, std::string_view account,
                                 std::string_view registry, std::string_view path) {
  std::string normalized = NormalizePkgURL(base_url);
  auto parsed = base::url::Parse(normalized);
  if (!parsed) return Fail(Errorf("invalid package URL: %w", parsed.error()));
  std::vector<std::string> escaped = {"pkg", base::url::PathEscape(account),
                                      base::url::PathEscape(registry), "files"};
  for (std::string_view piece : base::Split(path, '/')) {
    if (!piece.empty()) escaped.push_back(base::url::PathEscape(piece));
  }
  // These views point into `escaped`, which lives until JoinPath has returned.
  std::vector<std::string_view> elements(escaped.begin(), escaped.end());
  return base::url::JoinPath(*parsed, elements).String();
}

// client_ is declared after options_, so it is built from the options already moved in. Reordering
// the two members would hand ClientOptionsFor a moved-from object.
Registry::Registry(Options options)
    : options_(std::move(options)), client_(ClientOptionsFor(options_)) {
  if (!options_.random) options_.random = base::RandomUnit;
}

Result<http::Response> Registry::PushGenericFile(const base::Context& ctx, std::string_view account,
                                                 std::string_view registry, std::string_view path,
                                                 std::string_view content_type,
                                                 const http::BodySource& body,
                                                 const std::function<Result<void>()>& restart,
                                                 const http::BodySink& excerpt) const {
  // This failure is not marked permanent, so UploadWithRetry repeats it until the attempts run
  // out.
  const std::string& token = options_.token;
  if (token.empty()) return Fail(Sprintf("%s environment variable is required", kTokenVar));
  std::string url = ZORV_TRY(BuildPushURL(options_.base_url, account, registry, path));
  // The check runs after the URL is built, so a bad base URL is reported first. A token holding
  // CR, LF or NUL fails as final.
  if (!HeaderSafe(token)) {
    return Fail(Permanent(Error(Sprintf(
        "failed to create push request: %s holds a line break or NUL character", kTokenVar))));
  }
  http::Request req;
  req.method = "PUT";
  req.url = std::move(url);
  req.headers.Set("Content-Type", std::string(content_type));
  req.headers.Set("Authorization", "Pellomarc " + token);
  req.body_source = body;
  req.body_restart = restart;
  // Every answer, whatever its status, streams its body into the same excerpt sink.
  auto res = client_.Stream(ctx, req, [&](const http::Response&) { return excerpt; });
  // Transport failures are left retryable unless their own kind is final.
  if (!res) return Fail(Errorf("push failed: %w", res.error()));
  return std::move(*res);
}

Result<Pushed> Registry::PushEntry(const base::Context& ctx, const UploadEntry& entry,
                                   std::string_view account, std::string_view registry) const {
  // The base name is used in the progress line, the error messages and the record's Name.
  const std::string name = base::fs::Base(entry.localPath);
  base::out::Write(base::out::Stream::out,
                   Sprintf("Uploading %q \u2192 %s\n", name, entry.destPath));
  // UniqueFd closes the file on every return path, after the request (and any restarts) is
  // finished.
  base::UniqueFd file(::open(entry.localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) {
    return Fail(Errorf("failed to open %s: %w", entry.localPath,
                       base::SysError("open", entry.localPath, errno)));
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::string excerpt;
  // Keeps the first kExcerptBytes bytes and reports whether more is wanted. Example: with 4000
  // bytes held, a 500-byte chunk adds 96 bytes and the sink then answers false.
  auto sink = [&excerpt](std::string_view chunk) {
    excerpt.append(chunk.substr(0, kExcerptBytes - excerpt.size()));
    return excerpt.size() < kExcerptBytes;
  };
  // The client calls this when it resends the body, so each try starts from the file's first byte.
  auto rewind = [&]() -> Result<void> {
    if (::lseek(file.get(), 0, SEEK_SET) < 0) {
      return Fail(base::SysError("seek", entry.localPath, errno));
    }
    return {};
  };
  // Errors from building or sending the request return here and never reach the status checks
  // below.
  auto res =
      ZORV_TRY(PushGenericFile(ctx, account, registry, entry.destPath, "application/octet-stream",
                               FileSource(file.get(), entry.localPath), rewind, sink));
  // Redirects are not followed, so a 3xx lands in the failure branch. As neither 429 nor 5xx, it
  // is then final.
  if (res.status_code < 300) {
    Pushed p;
    p.file = PushedFile{.Name = name,
                        .SourcePath = entry.localPath,
                        .Destination = entry.destPath,
                        .Size = entry.size,
                        .UploadedAt = base::FormatRFC3339(std::chrono::system_clock::now()),
                        .SHA256 = ""};
    // The answer's JSON is optional. An empty or unparsable body still counts as a success, with
    // the hash and ids left empty.
    if (!excerpt.empty()) {
      RegistryAnswer answer;
      if (auto parsed = json::Parse(excerpt); parsed && answer.ReadJSON(*parsed)) {
        p.file.SHA256 = answer.sha256;
        p.package_id = answer.packageId;
        p.version_id = answer.versionId;
      }
    }
    return p;
  }
  std::string shown = Redact(excerpt, options_.token);
  std::string message =
      shown.empty() ? Sprintf("server returned error %s for %q", res.status, name)
                    : Sprintf("server returned error %s for %q: %s", res.status, name, shown);
  if (res.status_code == 401 || res.status_code == 403) message += kQuotaHint;
  Error err(message);
  // Only 429 and 5xx can pass on a retry. Any other status, for example 404 or 401, is final.
  if (res.status_code == 429 || res.status_code >= 500) return Fail(err);
  return Fail(Permanent(err));
}

// Example with the default 2 s first delay: attempt 1 with r = 0.5 waits 2000 + 500 = 2500 ms, and
// attempt 2 with r = 0.99 waits 4000 + 1980 = 5980 ms.
std::chrono::milliseconds Registry::RetryDelay(int attempt, double r) const {
  auto delay = options_.first_delay * (1 << (attempt - 1));
  auto extra = std::chrono::milliseconds(static_cast<int64_t>(r * (delay.count() / 2.0)));
  return delay + extra;
}

Result<Pushed> Registry::UploadWithRetry(const base::Context& ctx, const UploadEntry& entry,
                                         std::string_view account,
                                         std::string_view registry) const {
  for (int attempt = 1;; ++attempt) {
    auto pushed = PushEntry(ctx, entry, account, registry);
    if (pushed) return pushed;
    if (IsFinal(pushed.error())) return pushed;
    // After the third failure the last error is wrapped with the count.
    if (attempt == kAttempts) {
      return Fail(Errorf("failed after %d attempts: %w", kAttempts, pushed.error()));
    }
    // A failed sleep ends the retries with its own error.
    ZORV_CHECK(ctx.Sleep(RetryDelay(attempt, options_.random())));
  }
}

// When the options give an upload function, it replaces the whole retry path, PushEntry included.
Result<Pushed> Registry::UploadOne(const base::Context& ctx, const UploadEntry& entry,
                                   std::string_view account, std::string_view registry) const {
  // An escape is that file's failure: the other files' uploads go on, and the command lists it
  // among the failed ones.
  try {
    if (options_.upload) return options_.upload(ctx, entry);
    return UploadWithRetry(ctx, entry, account, registry);
  } catch (const std::exception& e) {
    return Fail(Sprintf("upload failed unexpectedly: %s", e.what()));
  } catch (...) {
    return Fail("upload failed unexpectedly");
  }
}

Result<std::vector<UploadResult>> Registry::ParallelUpload(const base::Context& ctx,
                                                           const std::vector<UploadEntry>& entries,
                                                           std::string_view account,
                                                           std::string_view registry) const {
  // Room for every entry, so sending all jobs below never blocks. The capacity is kept at least 1
  // even for an empty list.
  base::sync::Channel<const UploadEntry*> jobs(std::max<size_t>(entries.size(), 1));
  // Results are read only after pool.Wait. Unbounded room keeps workers from blocking on Send
  // while the main thread is still waiting for them.
  base::sync::Channel<UploadResult> results(base::sync::Channel<UploadResult>::kUnbounded);
  // Example: 3 entries start 3 workers, 12 start 5. With no entries no worker is submitted, though
  // the pool is still sized 1.
  const size_t workers = std::min(entries.size(), kMaxWorkers);
  {
    base::sync::WorkerPool pool(std::max<size_t>(workers, 1), "artifact-upload");
    for (size_t w = 0; w < workers; ++w) {
      pool.Submit([&] {
        // Receive comes back empty once the channel is closed and drained, which ends the worker.
        while (auto job = jobs.Receive()) {
          const UploadEntry& entry = **job;
          // Once the context is done, this entry is reported with the context's error. The worker
          // then empties the queue, so no further upload starts from it.
          if (auto e = ctx.Err()) {
            UploadResult r;
            r.entry = entry;
            r.err = *e;
            results.Send(std::move(r));
            while (jobs.Receive()) {
            }
            return;
          }
          // UploadOne turns exceptions into failures, so each entry it handles yields exactly one
          // result.
          auto pushed = UploadOne(ctx, entry, account, registry);
          UploadResult r;
          r.entry = entry;
          if (pushed) {
            r.file = std::move(pushed->file);
            r.qdxPackageUUID = std::move(pushed->package_id);
            r.qdxVersionUUID = std::move(pushed->version_id);
          } else {
            r.err = pushed.error();
          }
          results.Send(std::move(r));
        }
      });
    }
    // Pointers into `entries` stay valid because the caller's vector outlives the pool's block.
    for (const auto& e : entries) jobs.Send(&e);
    // Closing lets each worker's loop end once the queue is empty.
    jobs.Close();
    // Only a worker that broke outside an upload gets here; the whole upload then fails rather
    // than report success without the files it held.
    ZORV_CHECK(pool.Wait());
  }
  // Closed only after every worker has finished, so the loop below reads all results and then
  // stops.
  results.Close();
  std::vector<UploadResult> out;
  out.reserve(entries.size());
  while (auto r = results.Receive()) out.push_back(std::move(*r));
  return out;
}

}  // namespace zorv::artifact::internal
