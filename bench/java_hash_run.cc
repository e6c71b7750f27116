// Driver for ymr_hashes_bench.sh's floor: reads the Java files named on standard input (one path
// a line) into memory, then on THREADS workers either only parses each one (one parser per
// worker, reset between files) or runs the whole Java strategy over it, and prints a checksum
// of what it computed so that a run that did nothing cannot pass for a fast one.
//   java_hash_run parse|hash [threads] < paths
#include <tree_sitter/api.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/out.h"
#include "base/sync.h"
#include "pkg/ymr/hashing/java.h"

extern "C" const TSLanguage* tree_sitter_java();

int main(int argc, char** argv) {
  using namespace zorv;
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "parse" && mode != "hash") || argc > 3) {
    base::out::Err("usage: java_hash_run parse|hash [threads] < paths");
    return 2;
  }
  try {
    const size_t threads = argc > 2 ? std::stoul(argv[2]) : base::sync::Cores();
    std::vector<std::string> paths, sources;
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      auto data = base::fs::ReadFile(line);
      if (!data) {
        base::out::Err(data.error().message());
        return 1;
      }
      paths.push_back(line);
      sources.push_back(std::move(*data));
    }
    std::atomic<uint64_t> sum{0};
    const ymr::hashing::JavaHashingStrategy java;
    auto ok = base::sync::ForEachIndex(
        sources.size(), threads,
        [&](size_t i) {
          const std::string& s = sources[i];
          if (mode == "parse") {
            thread_local TSParser* parser = [] {
              TSParser* p = ts_parser_new();
              ts_parser_set_language(p, tree_sitter_java());
              return p;
            }();
            ts_parser_reset(parser);
            TSTree* tree =
                ts_parser_parse_string(parser, nullptr, s.data(), static_cast<uint32_t>(s.size()));
            sum += ts_node_child_count(ts_tree_root_node(tree));
            ts_tree_delete(tree);
            return;
          }
          auto hashes = java.HashSource(paths[i], s);
          if (!hashes) throw std::runtime_error(hashes.error().message());
          for (const auto& [k, v] : *hashes) sum += static_cast<unsigned char>(v[0]) + k.size();
        },
        "java");
    if (!ok) {
      base::out::Err(ok.error().message());
      return 1;
    }
    base::out::Out(base::Sprintf("%d files %d", sources.size(), sum.load()));
    return 0;
  } catch (const std::exception& e) {
    base::out::Err(e.what());
    return 1;
  }
}
