/*
 * Turns each coverage report found into Parquet bytes and sends them to the coverage service in
 * three steps: ask for a presigned location, PUT the bytes there, then mark the report complete.
 * The pre-run fills the settings from flags, the CI vendor and git through CheckFlags, and
 * resolves the group's service flags. RunCommand then looks up the files and builds one Uploader,
 * whose SharedGit every report task shares so that each git answer is computed once. AskGitAhead
 * starts git work on its own threads before ForEachReport runs ProcessCoverageFile for every
 * report in a bounded pool. With dual write the same bytes go to two endpoints, and one success is
 * enough.
 */
#include "pkg/cov/cmd/upload/upload.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/infile.h"
#include "base/json_fields.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/url.h"
#include "pkg/cov/cmd/upload/upload_internal.h"
#include "pkg/cov/env/shared.h"
#include "pkg/cov/file/file.h"
#include "pkg/cov/flag/flag.h"
#include "pkg/cov/format/format.h"
#include "pkg/korvane/korvane.h"
#include "pkg/log/log.h"
#include "pkg/util/httputil/httputil.h"

namespace zorv::cov::cmd::upload {
namespace internal {

namespace {

using base::json::Member;
using base::json::Omit;

// The JSON body of the presign request. The four members marked Omit::empty are left out when
// empty; every other member is always written, even when its value is empty.
constexpr base::json::Fields kSignURLRequestFields{
    "upload.SignURLRequest",
    Member("base_url", &SignURLRequest::base_url),
    Member("provider", &SignURLRequest::provider),
    Member("owner", &SignURLRequest::owner),
    Member("identifier", &SignURLRequest::identifier),
    Member("commit_id", &SignURLRequest::commit_id),
    Member("branch", &SignURLRequest::branch),
    Member("base_branch", &SignURLRequest::base_branch),
    Member("default_branch", &SignURLRequest::default_branch),
    Member("build_id", &SignURLRequest::build_id, Omit::empty),
    Member("pipeline_id", &SignURLRequest::pipeline_id, Omit::empty),
    Member("execution_id", &SignURLRequest::execution_id),
    Member("merge_base_sha", &SignURLRequest::merge_base_sha, Omit::empty),
    Member("tags", &SignURLRequest::tags, Omit::empty),
    Member("version", &SignURLRequest::version),
    Member("format", &SignURLRequest::format)};

// The service's answer: `location` is where the report bytes are PUT, and `external_id` names the
// report in the completion path.
constexpr base::json::Fields kSignURLResponseFields{
    "upload.SignURLResponse", Member("external_id", &SignURLResponse::external_id),
    Member("created_at", &SignURLResponse::created_at),
    Member("location", &SignURLResponse::location), Member("url", &SignURLResponse::url)};

}  // namespace

// These bind the field tables to their types, so base::json::TryEncode and base::json::Read below
// go by them.
ZORV_JSON_WRITE_FIELDS(SignURLRequest, kSignURLRequestFields)
ZORV_JSON_READ_FIELDS(SignURLResponse, kSignURLResponseFields)

std::string RedactLocation(std::string text, const std::string& location) {
  // Each match is replaced and the search resumes after the inserted text, so a `to` that contains
  // `from` cannot loop. An empty `from` would match everywhere, and `from == to` has nothing to
  // change, so both return at once.
  auto replace_all = [&text](const std::string& from, const std::string& to) {
    if (from.empty() || from == to) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
  };
  // A location with neither a query nor a fragment carries no credential and stays whole.
  auto cut = [](std::string s) {
    if (const size_t at = s.find_first_of("?#"); at != std::string::npos) s.resize(at);
    return s;
  };
  // The transport names the URL as it sent it, which can differ from the text received.
  if (auto u = base::url::Parse(location)) {
    // The parsed form is written back out and redacted as well, since the transport may quote that
    // form rather than the received text. The received text is redacted next, so either spelling
    // in `text` loses its query.
    const std::string sent = u->String();
    replace_all(sent, cut(sent));
  }
  replace_all(location, cut(location));
  return text;
}

std::pair<std::string, std::string> ParseIdentifierOwner(const std::string& account,
                                                         const std::string& owner,
                                                         const std::string& identifier) {
  // An owner that occurs anywhere in the identifier splits it, and the part after the owner
  // becomes the identifier. For example, owner "org" and identifier "acc/org/repo" give {"repo",
  // "org"}. A single leading slash is dropped.
  if (!owner.empty()) {
    if (const size_t at = identifier.find(owner); at != std::string::npos) {
      std::string_view rest = std::string_view(identifier).substr(at + owner.size());
      if (rest.starts_with('/')) rest.remove_prefix(1);
      return {std::string(rest), owner};
    }
  }
  // Without an owner match, the split is at the last slash. Account "acc" with identifier
  // "a/b/repo" gives {"repo", Join("acc", "a/b")}. An identifier with no slash is kept whole, and
  // the account stands as owner.
  const size_t slash = identifier.rfind('/');
  if (slash == std::string::npos) return {identifier, account};
  return {identifier.substr(slash + 1), base::fs::Join({account, identifier.substr(0, slash)})};
}

base::Result<void> CheckFlags(Settings& s, const env::Vendor& found) {
  // Four settings come from the origin remote when no variable gives them: git is asked once.
  // What git is asked for, it is asked all at once, not one question after another.
  // The run's own rev-parse questions go with them: the top level for the diff's paths, and
  // whether the base exists before the diff can start. A base the checks would still fill in
  // (the default branch) is asked in its own time.
  std::string base = s.base;
  // The base checked ahead is the flag's. Failing that, it is the vendor's, unless the vendor has
  // a valid commit_before, in which case the diff does not come from a base.
  if (base.empty() && !found.IsValidCommitBefore()) base = found.Base().value_or("");
  s.rev_parse.reset();
  // A rev-parse helper exists only when there is a base to check, or a commit or branch still to
  // find. It is reset first so an earlier call's helper is never reused.
  if (!base.empty() || s.commit.empty() || s.branch.empty()) {
    s.rev_parse = std::make_shared<env::RevParseAhead>(std::move(base));
  }
  // Each flag is true for a setting that no flag gave, so the returned vendor asks git only about
  // those.
  const env::Vendor vendor = found.AskingGitAhead({.scm = s.provider.empty(),
                                                   .owner = s.owner.empty(),
                                                   .identifier = s.identifier.empty(),
                                                   .commit = s.commit.empty(),
                                                   .branch = s.branch.empty()},
                                                  s.rev_parse);
  // Each step completes one setting when no flag gave it; a flag's value is never validated.
  auto fill = [](std::string& setting, auto&& accessor, const char* message) -> base::Result<void> {
    // A setting a flag already gave is kept as is. Otherwise the accessor's error fails the check,
    // wrapped in `message`.
    if (!setting.empty()) return {};
    auto got = accessor();
    if (!got) return base::Fail(base::Errorf(message, got.error()));
    setting = std::move(*got);
    return {};
  };
  // The account comes first because ParseIdentifierOwner and the pipeline path below both use it.
  ZORV_CHECK(fill(
      s.account, [&] { return vendor.AccountID(); }, "failed to get account ID: %w"));
  ZORV_CHECK(fill(
      s.provider, [&] { return vendor.SCM(); }, "failed to get SCM provider: %w"));

  // The base URL is always taken from the vendor, whatever was there before. An empty URL fails
  // just like an error does.
  auto base_url = vendor.RepoBaseURL();
  if (!base_url)
    return base::Fail(base::Errorf("failed to get repo base URL: %w", base_url.error()));
  if (base_url->empty()) return base::Fail("failed to get base URL");
  s.base_url = std::move(*base_url);

  ZORV_CHECK(fill(
      s.owner, [&] { return vendor.Owner(); }, "failed to get SCM owner: %w"));
  // An identifier is split into identifier and owner only when it was found here, not when a flag
  // gave it. The provider is compared in lower case, so "Korvane" also matches. The owner may be
  // replaced by the split.
  if (s.identifier.empty()) {
    auto identifier = vendor.Identifier();
    if (!identifier) {
      return base::Fail(base::Errorf("failed to get SCM identifier: %w", identifier.error()));
    }
    s.identifier = std::move(*identifier);
    if (base::ToLower(s.provider) == "korvane") {
      std::tie(s.identifier, s.owner) = ParseIdentifierOwner(s.account, s.owner, s.identifier);
    }
  }
  ZORV_CHECK(fill(
      s.commit, [&] { return vendor.Commit(); }, "failed to get SCM commit ID: %w"));

  // A default branch the vendor cannot give is left empty rather than failing the check.
  auto default_branch = vendor.DefaultBranch();
  s.default_branch = default_branch ? std::move(*default_branch) : "";

  // A commit_before equal to the commit would give an empty diff, so it is dropped and the base
  // branch is used instead.
  s.commit_before.clear();
  if (vendor.IsValidCommitBefore()) {
    const std::string before = vendor.CommitBefore();
    if (before == s.commit) {
      log::Debugf("commit_before equals commit_id (%s), no diff available", before);
    } else {
      s.commit_before = before;
      log::Debugf("Using commit_before from CI environment: %s", before);
    }
  } else {
    log::Debugf("No valid commit_before found, will use base branch for diff");
  }

  ZORV_CHECK(fill(
      s.branch, [&] { return vendor.Branch(); }, "failed to get SCM branch: %w"));
  // Only a detection error fails. An empty detected base leaves the base empty, and the
  // default-branch rule below may still fill it.
  if (s.base.empty()) {
    auto detected = vendor.Base();
    if (!detected) {
      return base::Fail(base::Errorf("failed to get SCM base branch: %w", detected.error()));
    }
    if (!detected->empty()) {
      s.base = std::move(*detected);
      if (vendor.IsPRBuild()) {
        log::Debugf("PR build detected, auto-detected base branch: %s", s.base);
      }
    }
  }
  // On a branch other than the default, the default branch becomes the base. For example, branch
  // "feat" with default "main" gives base "main". A build on the default branch itself gets no
  // base and so no diff.
  if (s.base.empty() && !s.default_branch.empty() && !s.branch.empty() &&
      s.default_branch != s.branch) {
    s.base = s.default_branch;
    log::Debugf("Non-PR build on feature branch, using default branch as base: %s", s.base);
  }
  // A build of 0 counts as unset.
  if (s.build == 0) s.build = vendor.Build();
  if (s.pipeline.empty()) {
    // The pipeline is the path account/org/project/pipeline.
    s.pipeline = base::fs::Join({s.account, vendor.OrgID(), vendor.ProjectID(), vendor.Pipeline()});
  }
  if (s.execution.empty()) s.execution = vendor.Execution();
  if (s.execution.empty()) return base::Fail("execution ID is mandatory");
  // This check runs after every fallback, so a base detected from CI or the default branch also
  // satisfies --patch.
  if (s.patch && s.base.empty()) return base::Fail("--patch requires --base to be specified");
  return {};
}

base::Result<void> ForEachReport(size_t n, size_t workers,
                                 const std::function<base::Result<void>(size_t)>& one) {
  // The first error to take the lock is kept, not necessarily the lowest index, and it is wrapped
  // once. A failing report still returns normally from the pool's function.
  std::mutex mu;
  std::optional<base::Error> first;
  auto fail = [&](const base::Error& e) {
    std::lock_guard lock(mu);
    if (!first) first = base::Errorf("failed to upload coverage file: %w", e);
  };
  auto all = base::sync::ForEachIndex(
      n, workers,
      [&](size_t i) {
        auto done = one(i);
        if (!done) fail(done.error());
      },
      "cov-upload");
  // An error from the pool itself is kept only if no report failed first.
  if (!all) fail(all.error());
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace internal

namespace {

using internal::Settings;
namespace http = base::http;
using util::httputil::RequestDurable;

std::map<std::string, std::string> KeyHeaders(const std::string& key) {
  // The same key is sent under both header names.
  return {{"X-Api-Key", key}, {"X-Korvane-Token", key}};
}

std::map<std::string, std::string> AccountParams(const std::string& account) {
  // The same account is sent as both query parameters.
  return {{"routingId", account}, {"accountId", account}};
}

// A report id handed out by the service stands as one segment of the completion path: one that
// would reach another path is refused.
base::Result<void> CheckExternalID(const std::string& id) {
  // "..", "." and any id with a slash, such as "../x", would move the completion request to
  // another path, so each is refused with kind invalid.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos) {
    return base::Fail(
        base::Errorf("invalid external_id %q", id).WithKind(base::ErrorKind::invalid));
  }
  return {};
}

// What one run of the command shares between its report tasks.
class Uploader {
 public:
  // `report_workers` threads build each report.
  Uploader(const base::Context& ctx, const Settings& s, size_t report_workers)
      : ctx_(ctx), s_(s), report_workers_(report_workers), git_(s.rev_parse) {}

  base::Result<void> ProcessCoverageFile(const std::string& repo_ref,
                                         const file::CoverageFile& report);

  // Asks git, on a thread of its own while the reports are parsed, what every report wants
  // once its diff is in or its Parquet bytes are made: the base made local, the merge base for
  // the presign, the top level and the tracked files for the diff's paths. Each is asked once;
  // a report that comes to it first waits for the same answer.
  void AskGitAhead();

 private:
  base::Result<std::string> BuildCoverageReport(const std::string& repo_ref,
                                                const file::CoverageFile& report);
  base::Result<void> UploadCoverageReport(const std::string& endpoint, const std::string& key,
                                          const std::string& base_ref, const std::string& bytes,
                                          std::string_view label);
  base::Result<internal::SignURLResponse> GetPresignedURL(const std::string& endpoint,
                                                          const std::string& key,
                                                          const std::string& base_ref);
  format::Git WriteGit();

  // Held by reference: the Uploader must not outlive the context or the settings. RunCommand keeps
  // all three alive together.
  const base::Context& ctx_;
  const Settings& s_;
  const size_t report_workers_;
  // Built from the settings' rev-parse helper, and shared by every report thread and the ahead
  // threads.
  env::SharedGit git_;
  std::vector<base::sync::Thread> ahead_;  // last: joined before the git answers go
};

void Uploader::AskGitAhead() {
  if (s_.base.empty() && s_.commit_before.empty()) return;  // no diff, so nothing to ask
  // The base and its merge base on one thread, the tracked files on another: neither waits for
  // the other. Without a thread the reports ask in their own time.
  auto start = [this](const char* name, std::function<void()> body) {
    if (auto started = base::sync::Thread::Start(name, std::move(body))) {
      ahead_.push_back(std::move(*started));
    }
  };
  // The base is fetched ahead only without a commit_before, since the diff and the merge base then
  // come from the base.
  if (s_.commit_before.empty()) {
    start("cov-git-base", [this] {
      const std::string base_ref = git_.EnsureRefFetched(s_.base);
      // The condition matches the one in GetPresignedURL, so the merge base asked here is the one
      // the presign later waits for. The answer is dropped because git_ keeps it.
      if (!s_.branch.empty() && s_.branch != s_.base) (void)git_.GetMergeBase(base_ref, s_.branch);
    });
  }
  start("cov-git-files", [this] {
    (void)git_.TopLevel();
    (void)git_.GetTree();
  });
}

base::Result<void> Uploader::ProcessCoverageFile(const std::string& repo_ref,
                                                 const file::CoverageFile& report) {
  log::Infof("Processing coverage file: %s", report.Path);
  base::Defer finished([&] { log::Infof("Finished processing coverage file: %s", report.Path); });

  // The report is read while git makes the base local: the diff waits for it, not the parse.
  const std::string bytes = ZORV_TRY(BuildCoverageReport(repo_ref, report));
  // An empty base_ref means there is no base, and GetPresignedURL then skips the merge base.
  const std::string base_ref = s_.base.empty() ? "" : git_.EnsureRefFetched(s_.base);

  const flag::Settings& service = s_.service;
  auto primary =
      UploadCoverageReport(service.endpoint, service.api_key, base_ref, bytes, "primary");
  // Without dual write, the primary's result is the command's result.
  if (!service.dual_write) return primary;
  auto legacy = UploadCoverageReport(service.legacy_endpoint, service.legacy_api_key, base_ref,
                                     bytes, "legacy");
  // The bytes are built once and sent twice. Either success is enough, and the failed side is only
  // logged as a warning. Only when both fail does the report fail, with both errors in the
  // message.
  if (primary && legacy) return {};
  if (!primary && legacy) {
    log::Warnf("Primary coverage upload failed (legacy succeeded): %v", primary.error());
    return {};
  }
  if (primary) {
    log::Warnf("Legacy coverage upload failed (primary succeeded): %v", legacy.error());
    return {};
  }
  return base::Fail(
      base::Errorf("both primary and legacy coverage uploads failed: primary=%v, legacy=%v",
                   primary.error(), legacy.error()));
}

format::Git Uploader::WriteGit() {
  format::Git git;
  git.diff_lines =
      [this](const std::string& base, const std::string& head,
             const std::vector<std::string>& hint_dirs) -> base::Result<format::DiffLines> {
    // The diff lines come from the shared git, which computes them once for each question.
    return *ZORV_TRY(git_.GetDiffLines(base, head, hint_dirs));
  };
  // The trie of the tracked files is built once for all reports.
  git.tracked_tree = [this] { return git_.GetTree(); };
  // A local base is offered only without a commit_before. With a commit_before, the diff's
  // revisions are used as given.
  if (s_.commit_before.empty()) {
    git.local_base = [this](const std::string& base) {
      const std::string base_ref = git_.EnsureRefFetched(base);
      log::Debugf("Using base for diff: %s...%s", base_ref, s_.commit);
      return base_ref;
    };
  }
  return git;
}

base::Result<std::string> Uploader::BuildCoverageReport(const std::string& repo_ref,
                                                        const file::CoverageFile& report) {
  log::Debugf("Opening coverage file: %s", report.Path);
  base::InFile in(report.Path);
  if (!in.is_open()) {
    return base::Fail(base::Errorf("failed to open coverage file: %w", *in.open_error()));
  }
  base::Defer closing([&] { log::Debugf("Closing coverage file: %s", report.Path); });

  // The report's own directory is the hint for resolving the paths written inside it.
  format::WriteOptions options{.hint_dirs = {base::fs::Dir(report.Path)},
                               .workers = report_workers_};
  // A commit_before takes precedence over a base. With neither, no revisions are set and no diff
  // is made.
  if (!s_.commit_before.empty()) {
    options.base_rev = s_.commit_before;
    options.head_rev = s_.commit;
    log::Debugf("Using commit_before for diff: %s...%s", s_.commit_before, s_.commit);
  } else if (!s_.base.empty()) {
    options.base_rev = s_.base;  // made local by the diff's thread
    options.head_rev = s_.commit;
  }
  options.patch = s_.patch;
  options.exclude = s_.exclude;
  // A regular file is read at offsets by the threads that parse it, each block into memory that
  // the next block reuses: faulting in a mapping of a large report costs more than the copy.
  if (const auto size = in.RegularSize()) {
    // The lambda holds `in` by reference, which holds because WriteWith returns before `in`
    // closes.
    options.read_at = [&in](uint64_t offset, char* to, size_t n) {
      return in.ReadAt(offset, to, n);
    };
    options.size = *size;
  }

  std::ostringstream out;
  // The whole Parquet output is held in memory and returned as one string, to be sent by each
  // upload.
  if (auto written = format::WriteWith(WriteGit(), repo_ref, report.Format, in, out, options);
      !written) {
    return base::Fail(base::Errorf("failed to parse coverage file: %w", written.error()));
  }
  return std::move(out).str();
}

base::Result<internal::SignURLResponse> Uploader::GetPresignedURL(const std::string& endpoint,
                                                                  const std::string& key,
                                                                  const std::string& base_ref) {
  log::Debugf("Getting presigned URL...");
  std::string merge_base;
  // The merge base is the commit_before as given. Failing that, it is computed from the fetched
  // base and the branch when the two differ. Otherwise it stays empty and is left out of the
  // request.
  if (!s_.commit_before.empty()) {
    merge_base = s_.commit_before;
    log::Debugf("Using commit_before as merge base SHA: %s", merge_base);
  } else if (!base_ref.empty() && !s_.branch.empty() && s_.branch != s_.base) {
    auto found = git_.GetMergeBase(base_ref, s_.branch);
    if (!found) {
      return base::Fail(base::Errorf("failed to get merge base [%s, %s]: %w", base_ref, s_.branch,
                                     found.error()));
    }
    merge_base = *found;
  }

  internal::SignURLRequest request;
  request.base_url = s_.base_url;
  request.provider = s_.provider;
  request.owner = s_.owner;
  request.identifier = s_.identifier;
  request.commit_id = s_.commit;
  request.branch = s_.branch;
  request.base_branch = s_.base;
  request.default_branch = s_.default_branch;
  request.build_id = s_.build;
  request.pipeline_id = s_.pipeline;
  request.execution_id = s_.execution;
  request.merge_base_sha = merge_base;
  request.tags = s_.tags;
  const std::string body = ZORV_TRY(base::json::TryEncode(request));
  log::Debugf("Presigned request body: %s", body);

  const std::string url = ZORV_TRY(korvane::GetURL(
      endpoint, base::Sprintf("/coverage/api/v1/accounts/%s/reports/upload", s_.account),
      AccountParams(s_.account)));
  log::Debugf("Presigned URL: %s", url);

  auto headers = KeyHeaders(key);
  headers["Content-Type"] = "application/json";
  const http::Response answer = ZORV_TRY(RequestDurable(ctx_, "POST", url, body, headers));
  // Only 200 is accepted, and the service's body goes into the error.
  if (answer.status_code != 200) {
    return base::Fail(
        base::Errorf("unexpected status code: %d, %s", answer.status_code, answer.body));
  }
  log::Debugf("Presigned URL retrieved.");
  // Only the first JSON value in the body is read.
  const nlohmann::json parsed = ZORV_TRY(base::json::ParseFirst(answer.body));
  internal::SignURLResponse signed_url;
  ZORV_CHECK(base::json::Read(parsed, signed_url));
  return signed_url;
}

base::Result<void> Uploader::UploadCoverageReport(const std::string& endpoint,
                                                  const std::string& key,
                                                  const std::string& base_ref,
                                                  const std::string& bytes,
                                                  std::string_view label) {
  auto presigned = GetPresignedURL(endpoint, key, base_ref);
  if (!presigned) {
    return base::Fail(base::Errorf("%s endpoint presign failed: %w", label, presigned.error()));
  }

  log::Infof("Uploading coverage report to %s endpoint...", label);
  // The bytes go where the service said, and nowhere else: not to another kind of URL, and
  // without the service's key, which the storage behind the location has no business seeing.
  const std::string& location = presigned->location;
  auto parsed = base::url::Parse(location);
  // The location must parse and use http or https; anything else is refused before any bytes are
  // sent.
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return base::Fail(base::Errorf(
        "%s endpoint upload failed: %w", label,
        base::Error("upload location is not an http or https URL", base::ErrorKind::invalid)));
  }
  // No headers are passed, so the service's key does not go to the storage.
  auto put = RequestDurable(ctx_, "PUT", location, bytes, {});
  if (!put) {
    const base::Error& e = put.error();
    // The transport's message is stripped of the location's query and fragment before it is logged
    // or returned. The kind stays timeout for a timeout and is transport for any other failure.
    return base::Fail(
        base::Errorf("%s endpoint upload failed: %w", label,
                     base::Error(internal::RedactLocation(e.message(), location),
                                 e.Is(base::ErrorKind::timeout) ? base::ErrorKind::timeout
                                                                : base::ErrorKind::transport)));
  }
  if (put->status_code != 200) {
    return base::Fail(base::Errorf("%s endpoint upload returned status %d: %s", label,
                                   put->status_code, put->body));
  }
  log::Infof("Coverage report uploaded to %s endpoint.", label);

  log::Infof("Marking %s endpoint report as complete...", label);
  // The external id is checked before it is put into the path.
  auto url = [&]() -> base::Result<std::string> {
    ZORV_CHECK(CheckExternalID(presigned->external_id));
    return korvane::GetURL(endpoint,
                           base::Sprintf("/coverage/api/v1/accounts/%s/reports/%s/complete",
                                         s_.account, presigned->external_id),
                           AccountParams(s_.account));
  }();
  if (!url)
    return base::Fail(base::Errorf("%s endpoint complete URL failed: %w", label, url.error()));
  // The completion PUT has no body and carries the service key again. Both 200 and 204 count as
  // done.
  auto done = RequestDurable(ctx_, "PUT", *url, std::nullopt, KeyHeaders(key));
  if (!done) {
    return base::Fail(base::Errorf("%s endpoint complete request failed: %w", label, done.error()));
  }
  if (done->status_code != 200 && done->status_code != 204) {
    return base::Fail(base::Errorf("%s endpoint complete returned status %d: %s", label,
                                   done->status_code, done->body));
  }
  log::Infof("%s endpoint report marked as complete.", label);
  return {};
}

base::Result<void> RunCommand(const base::Context& ctx, const Settings& s) {
  log::Debugf("Running upload command...");
  auto reports = file::Lookup(s.files);
  if (!reports) {
    return base::Fail(base::Errorf("failed to lookup coverage file: %w", reports.error()));
  }

  // Reports are built and sent by a bounded pool: each holds its Parquet bytes in memory while
  // it is sent, so the pool's size bounds the memory as well as the threads. The cores are
  // shared out between the reports that run at once.
  const size_t cores = base::sync::Cores();
  // For example, 8 cores and 3 reports give 8 workers, 3 reports at once and 8/3 = 2 threads for
  // each report. One core and 5 reports give 2 workers, 2 at once and max(1, 0) = 1 thread each.
  // With no reports, at_once is still 1.
  const size_t workers = std::max<size_t>(2, cores);
  const size_t at_once = std::max<size_t>(1, std::min(workers, reports->size()));
  Uploader uploader(ctx, s, std::max<size_t>(1, cores / at_once));
  // Started before the pool, so git fetches the base and lists files while the first reports are
  // parsed.
  uploader.AskGitAhead();
  // The repository reference written into every report is owner/identifier.
  const std::string repo_ref = base::fs::Join({s.owner, s.identifier});
  ZORV_CHECK(internal::ForEachReport(reports->size(), workers, [&](size_t i) {
    return uploader.ProcessCoverageFile(repo_ref, (*reports)[i]);
  }));
  log::Debugf("Upload command completed.");
  return {};
}

}  // namespace

std::unique_ptr<base::cli::Command> NewUploadCommand(std::shared_ptr<const flag::Flags> flags) {
  // The settings are shared by the flag bindings, the pre-run and the run, so the flags parsed
  // fill what the pre-run completes and the run reads.
  auto s = std::make_shared<Settings>();
  auto cmd = std::make_unique<base::cli::Command>("upload [flags] -- <command>");
  cmd->SetShort("Code coverage upload - Upload coverage reports to Korvane.");
  cmd->SetLong(
      "Utility for uploading coverage reports to Korvane.\n"
      "\n"
      "Examples:\n"
      "  zorv cov upload --file cov.out\n"
      "  zorv cov upload --file cov.out --base origin/main\n"
      "  zorv cov upload --help");
  cmd->SetUsage(base::cli::Usage::silenced);
  auto& f = cmd->Flags();
  f.String(&s->account, "account", "", "", "Account identifier.");
  f.String(&s->provider, "provider", "", "", "SCM provider.");
  f.String(&s->owner, "owner", "", "", "SCM owner.");
  f.String(&s->identifier, "identifier", "", "", "SCM identifier.");
  f.String(&s->commit, "commit", "", "", "SCM commit ID.");
  f.String(&s->branch, "branch", "", "", "SCM branch.");
  f.Int(&s->build, "build", "", 0, "The execution number of pipeline.");
  f.String(&s->pipeline, "pipeline", "", "", "The ID of pipeline.");
  f.String(&s->execution, "execution", "", "",
           "ID which identifies the execution of a pipeline globally.");
  f.StringSlice(&s->tags, "tags", "", {}, "Tags to apply to the uploaded coverage report.");
  f.StringSlice(&s->files, "file", "", {}, "Coverage file to upload.");
  f.String(&s->base, "base", "", "",
           "Base revision to compare against for diff coverage (commit SHA, branch, or tag). If "
           "not specified, diff tracking is disabled.");
  f.Bool(&s->patch, "patch", "", false, "Use patch coverage.");
  f.StringArray(&s->exclude, "exclude", "", {},
                "Exclude source files matching this glob pattern (can be specified multiple "
                "times). Prefix with 'regex:' to use a regular expression instead, e.g. "
                "--exclude 'regex:.*_gen\\.go$'.");
  cmd->SetPreRun([s, flags](const base::Context&, base::cli::Command&,
                            const base::cli::Args&) -> base::Result<void> {
    log::Debugf("Checking flags...");
    base::Defer checked([] { log::Debugf("Flags checked."); });
    env::Vendor vendor;
    // A failed CI detection is not an error: a default vendor is used, and the settings then come
    // from the git remote.
    if (auto found = env::Info(); !found) {
      log::Debugf("No CI vendor detected: %v (will use git remote for SCM detection)",
                  found.error());
    } else {
      vendor = std::move(*found);
      log::Debugf("CI vendor found: %s", vendor.Name);
    }
    ZORV_CHECK(internal::CheckFlags(*s, vendor));
    // The service flags are resolved only after the checks pass, and the run uses this result.
    s->service = flag::Resolve(*flags);
    return {};
  });
  cmd->SetRun([s](const base::Context& ctx, base::cli::Command&, const base::cli::Args&) {
    return RunCommand(ctx, *s);
  });
  return cmd;
}

}  // namespace zorv::cov::cmd::upload
