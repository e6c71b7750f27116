// Driver for ymr_storage_bench.sh and for looking at a stored run: each mode does one thing
// once so that it can be timed from outside next to its peer.
//   ymr_store_run seed <base> <sessions> <keys>   sessions of generated maps, half of them of
//                                                 other command arguments
//   ymr_store_run find <base> <keys>              the lookup against the generated map
//   ymr_store_run store <base> <batches> <keys>   batches stored against one map
//   ymr_store_run report <session dir>            the run report of one stored session
//   ymr_store_run seed-large <base> <sessions> <data MB> <hashes MB>
//                                                 sessions near the file limits, of the
//                                                 arguments and map that `find` uses
//   ymr_store_run seed-tampered <base> <sessions> <data MB> <hashes MB>
//                                                 the same with each hashes.json's keys in
//                                                 descending order, as no run writes them
#include <chrono>
#include <exception>
#include <string>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/out.h"
#include "base/strings.h"
#include "pkg/ymr/report/report.h"
#include "pkg/ymr/storage/storage.h"

namespace {

using namespace zorv;
using ymr::storage::SymbolHashes;

// A map shaped like a Java repository's: method keys under package paths, 40-digit hashes.
SymbolHashes Generate(size_t keys, size_t variant) {
  SymbolHashes m;
  for (size_t i = 0; i < keys; ++i) {
    std::string key = base::Sprintf("src/main/java/com/acme/pkg%03d/Class%05d.java#method%d(int)",
                                    i % 997, i / 7, i % 7);
    std::string hash = base::Sprintf("%020x%020x", i * 2654435761u + 17, i ^ 0x5bd1e995u);
    // Variants change a few hashes, as a commit or two does.
    if (variant && i % 10007 == variant % 10007) hash[0] = hash[0] == 'f' ? '0' : 'f';
    m.emplace(std::move(key), std::move(hash));
  }
  return m;
}

ymr::storage::CoverageResult Coverage(size_t n) {
  ymr::storage::CoverageResult c;
  c.Files.emplace();
  auto& f = (*c.Files)[base::Sprintf("src/main/java/com/acme/Class%05d.java", n)];
  f.LineNumbers = std::vector<int64_t>{1, 2, 3, 5, 8, 13};
  f.CoveredLineNumbers = std::vector<int64_t>{1, 2, 3};
  f.Branches = std::vector<ymr::storage::BranchCount>{{3, 2}};
  f.CoveredBranches = std::vector<ymr::storage::BranchCount>{{3, 1}};
  c.RecalculateStatistics();
  return c;
}

const std::vector<std::string> kArgs = {"mvn", "-q", "test"};
const std::vector<std::string> kOtherArgs = {"mvn", "-q", "test", "-Dtest=Other*"};

int Report(const base::Error& e) {
  base::out::Err(e.message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seed" && argc == 5) {
      const size_t sessions = std::stoul(argv[3]), keys = std::stoul(argv[4]);
      ymr::storage::LocalStorage store(argv[2]);
      // A few distinct maps stand for the commits the sessions were stored at.
      std::vector<ymr::storage::EncodedHashes> maps;
      for (size_t v = 0; v < 4; ++v) {
        auto e = ymr::storage::EncodeHashes(Generate(keys, v));
        if (!e) return Report(e.error());
        maps.push_back(std::move(*e));
      }
      for (size_t s = 0; s < sessions; ++s) {
        const std::vector<ymr::storage::TestResult> results = {
            {base::Sprintf("com.acme.Class%05dTest#a", s), "passed", 1200000},
            {base::Sprintf("com.acme.Class%05dTest#b", s), "failed", 3400000}};
        auto r = store.StoreEncodedTestResults(s % 2 ? kOtherArgs : kArgs, results, Coverage(s),
                                               maps[s % maps.size()]);
        if (!r) return Report(r.error());
      }
      return 0;
    }
    if ((mode == "seed-large" || mode == "seed-tampered") && argc == 6) {
      const size_t sessions = std::stoul(argv[3]);
      const size_t data_bytes = std::stoul(argv[4]) << 20, hashes_bytes = std::stoul(argv[5]) << 20;
      // One data.json of that size: many tests of the command `find` looks for, so the whole
      // document is decoded.
      std::string data = R"({"command_args":["mvn","-q","test"],"test_results":[)";
      for (size_t i = 0; data.size() + 200 < data_bytes; ++i) {
        if (i > 0) data += ",";
        data += base::Sprintf(
            R"({"test_name":"com.acme.pkg%03d.Class%07dTest#method","status":"passed","duration":%d})",
            i % 997, i, 1000 + i);
      }
      data +=
          R"(],"coverage":{"total_lines_covered":0,"total_lines":0,"total_branches_covered":0,"total_branches":0,"files":null}})";
      // One hashes.json of that size, of keys `find` does not have: canonical (keys ascending),
      // or tampered (descending), which only the general decoder reads. Every entry is 68 bytes.
      const size_t entries = (hashes_bytes - 100) / 68;
      const bool descending = mode == "seed-tampered";
      std::string hashes = "{";
      hashes.reserve(hashes_bytes);
      for (size_t n = 0; n < entries; ++n) {
        const size_t i = descending ? entries - 1 - n : n;
        if (n > 0) hashes += ",";
        hashes += base::Sprintf(R"("zz/%012d.java#m":"%040d")", i, i);
      }
      hashes += "}";
      const std::string filter(ymr::storage::BloomFilter::kSize, '\xff');
      for (size_t s = 0; s < sessions; ++s) {
        const std::string dir = base::Sprintf("%s/%d", argv[2], 1700000000000000 + s);
        if (auto r = base::fs::MkdirAll(dir, 0755); !r) return Report(r.error());
        for (const auto& [name, text] :
             {std::pair<const char*, const std::string*>{"data.json", &data},
              {"hashes.json", &hashes},
              {"bloom_filter.bin", &filter}}) {
          if (auto r = base::fs::WriteFile(dir + "/" + name, *text); !r) return Report(r.error());
        }
      }
      return 0;
    }
    if (mode == "find" && argc == 4) {
      const SymbolHashes current = Generate(std::stoul(argv[3]), 0);
      const auto filter = ymr::storage::FilterOf(current);
      ymr::storage::LocalStorage store(argv[2]);
      const auto start = std::chrono::steady_clock::now();
      auto r = store.FindMatchingTestResults(kArgs, current, filter.view());
      const auto took = std::chrono::steady_clock::now() - start;
      if (!r) return Report(r.error());
      base::out::Out(base::Sprintf("%d matching, %d changed, lookup %v", r->matching.size(),
                                   r->non_matching.size(), took));
      return 0;
    }
    if (mode == "store" && argc == 5) {
      const size_t batches = std::stoul(argv[3]);
      const SymbolHashes hashes = Generate(std::stoul(argv[4]), 0);
      ymr::storage::LocalStorage store(argv[2]);
      // Every batch carries the same ignore patterns: the filtered map is encoded once.
      auto encoded = ymr::storage::EncodeHashes(hashes);
      if (!encoded) return Report(encoded.error());
      for (size_t b = 0; b < batches; ++b) {
        auto r = store.StoreEncodedTestResults(
            kArgs, {{base::Sprintf("T%05d#t", b), "passed", 1000}}, Coverage(b), *encoded);
        if (!r) return Report(r.error());
      }
      return 0;
    }
    if (mode == "report" && argc == 3) {
      auto text = base::fs::ReadFile(std::string(argv[2]) + "/data.json");
      if (!text) return Report(text.error());
      auto parsed = base::json::Parse(*text);
      if (!parsed) return Report(parsed.error());
      ymr::storage::TestBatchResult batch;
      if (auto r = base::json::Read(*parsed, batch); !r) return Report(r.error());
      std::map<std::string, ymr::storage::TestResult> results;
      for (const auto& t : batch.TestResults) results[t.TestName] = t;
      ymr::report::RunStatistics run;
      run.Parallelism = 1;
      run.Command = base::JoinStrings(batch.CommandArgs, " ");
      ymr::report::ReportOptions options;
      options.open_in_browser = [](const std::string& path) {
        base::out::Out(path);
        return base::Result<void>();
      };
      auto r = ymr::report::GenerateReport(results, batch.Coverage, {}, run, options);
      if (!r) return Report(r.error());
      return 0;
    }
    base::out::Err("usage: ymr_store_run seed|seed-large|seed-tampered|find|store|report ...");
    return 2;
  } catch (const std::exception& e) {
    base::out::Err(e.what());
    return 1;
  }
}
