// Driver for fingerprint_bench.sh: runs one of the selection steps once so that it can be timed
// from outside next to its peer.
//   fingerprint_run fingerprint <repository> <data dir>   checksum map + checksum file
//   fingerprint_run discover <tree>                       test discovery with the default globs
#include <exception>
#include <string>

#include "base/ctx.h"
#include "base/fmt.h"
#include "base/out.h"
#include "pkg/agents/checksums.h"
#include "pkg/agents/parallelism.h"

int main(int argc, char** argv) {
  using namespace zorv;
  try {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "fingerprint" && argc == 4) {
      auto r = agents::GetGitFileChecksums(base::Context::Background(), argv[2]);
      if (!r) {
        base::out::Err(r.error().message());
        return 1;
      }
      auto csv = agents::WriteChecksumsToCSV(argv[2], r->first, argv[3]);
      if (!csv) {
        base::out::Err(csv.error().message());
        return 1;
      }
      base::out::Out(base::Sprintf("%d entries", r->first.size()));
      return 0;
    }
    if (mode == "discover") {
      auto r = agents::SimpleAutoDetectTestFiles(argv[2], {});
      base::out::Out(base::Sprintf("%d test files", r ? r->size() : 0));
      return 0;
    }
    base::out::Err("usage: fingerprint_run fingerprint <repo> <data dir> | discover <tree>");
    return 2;
  } catch (const std::exception& e) {
    base::out::Err(e.what());
    return 1;
  }
}
