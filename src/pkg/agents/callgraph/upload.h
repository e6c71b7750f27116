// The upload of a test run's call graph to the test-selection service, which learns from it
// which tests reach which source files. Inside VM infrastructure the program builds the request
// itself and sends it over HTTP; elsewhere the step runner's proxy parses the agents' files and
// uploads them, given the data directory and the checksum file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "pkg/agents/callgraph/callgraph.h"
#include "pkg/agents/checksums.h"
#include "qvd-client/client/client.h"
#include "qvd-client/morvelant/types/types.h"
#include "qvd-client/types/types.h"

namespace zorv::agents::callgraph {

// Uploads the call graph below `data_dir` on the road KORVANE_INFRA chooses ("VM": directly
// through `client`; anything else: through the proxy, `client` unused). `tests` are the run's
// test records (their states go into the chains), `time_ms` the run's time. Nothing to upload
// (no call-graph files, a run outside a pipeline) is success; every failure is a wrapped error.
base::Result<void> UploadCallgraph(const base::Context& ctx,
                                   const qvd_client::client::Client& client,
                                   const std::string& data_dir,
                                   const std::vector<qvd_client::types::TestCase>& tests,
                                   int64_t time_ms, const Boundaries& bounds = {});

// The checksum of a chain that the service compares: xxHash64 (seed 0) of "path:checksum"
// entries joined by "|", in the given order, for the paths the map holds; 0 when it holds none.
uint64_t ChainChecksum(const std::vector<std::string>& paths, const ChecksumMap& checksums);

// The upload request for `cg`: one test and chain per test node whose key the workspace holds
// (in node order), then the non-code sentinel's test and chain. Fails only when the failed-test
// list named by QVD_FAILED_TESTS_FILE_PATH cannot be read.
base::Result<qvd_client::morvelant::types::UploadCgRequest> CreateUploadPayload(
    const Callgraph& cg, const ChecksumMap& checksums,
    const std::vector<qvd_client::types::TestCase>& tests, const QvdConfig& config);

// Package-internal, exposed for tests ---------------------------------------------------------

// The two roads of UploadCallgraph.
base::Result<void> UploadCallgraphVM(const base::Context& ctx,
                                     const qvd_client::client::Client& client,
                                     const std::string& data_dir,
                                     const std::vector<qvd_client::types::TestCase>& tests,
                                     int64_t time_ms);
base::Result<void> UploadCallgraphK8s(const base::Context& ctx, const std::string& data_dir,
                                      int64_t time_ms, const Boundaries& bounds = {});

// The names of the failed-test list at `path`, trimmed, blank lines dropped; a file that cannot
// be looked at gives an empty list. Errors: "failed to open file %s: %w",
// "failed to read file %s: %w" (a line over 64 KiB among them).
base::Result<std::vector<std::string>> fetchFailedTests(const std::string& path);

// The request in the default text form of the debug log ("{{ObjectID(\"…\") acc …} [...] …}").
std::string PayloadText(const qvd_client::morvelant::types::UploadCgRequest& request);

}  // namespace zorv::agents::callgraph
