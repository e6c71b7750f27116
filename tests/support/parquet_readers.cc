/*
 * Runs a Node script against a Parquet file and returns the JSON it prints, which describes what
 * two separate readers saw. The script is passed inline and runs in the readers' folder. A failed
 * run or unparsable output fails the test and still returns an object of the same shape.
 */
#include "support/parquet_readers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "support/testing.h"

namespace zorv::testing {

nlohmann::json ReadParquetBack(const std::string& path) {
  // ZORV_DEPS_DIR, when set and non-empty, replaces the .deps folder under the source tree. The
  // readers sit in its node subfolder, which becomes the child's working directory.
  const char* deps = std::getenv("ZORV_DEPS_DIR");
  const std::string readers =
      std::string(deps && *deps ? deps : ZORV_SOURCE_DIR "/.deps") + "/node";
  const std::string script = ReadFile(ZORV_SOURCE_DIR "/tests/support/parquet_read.mjs");
  const char* path_env = std::getenv("PATH");
  std::string node = "/usr/bin/node";
  // Picks the first absolute PATH entry that holds an executable node, skipping relative entries,
  // and falls back to /usr/bin/node. For example, PATH "bin:/opt/n/bin" gives /opt/n/bin/node if
  // that file is executable.
  for (std::string_view dirs = path_env ? path_env : ""; !dirs.empty();) {
    const size_t colon = dirs.find(':');
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/node";
    if (!candidate.starts_with('/')) {
    } else if (::access(candidate.c_str(), X_OK) == 0) {
      node = candidate;
      break;
    }
    dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
  }
  // The script comes through -e so that its imports resolve in the readers' folder.
  RunOptions options;
  options.argv = {node, "--input-type=module", "-e", script, "--", path};
  options.env = {{"PATH", path_env ? path_env : "/usr/bin:/bin"}};
  options.cwd = readers;
  options.timeout_seconds = 120;
  ProcessResult r = Run(options);
  if (r.status != 0) {
    ADD_FAILURE() << "parquet readers failed (" << r.status << "): " << r.err;
    // Each reader carries an error here, so callers that index either key still find an object.
    return {{"hyparquet", {{"error", "not run"}}}, {"duckdb", {{"error", "not run"}}}};
  }
  auto doc = nlohmann::json::parse(r.out, nullptr, false);
  if (doc.is_discarded()) {
    ADD_FAILURE() << "parquet readers printed no JSON: " << r.out;
    return {{"hyparquet", {{"error", "no output"}}}, {"duckdb", {{"error", "no output"}}}};
  }
  return doc;
}

}  // namespace zorv::testing
