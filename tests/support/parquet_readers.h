// Reads a Parquet file back with two independent readers (hyparquet and DuckDB, installed by
// scripts/setup for tests only), so a writer's test checks what other programs see.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zorv::testing {

// What each reader saw: {"hyparquet": {num_rows, schema, chunks, rows}, "duckdb": {types,
// rows (repo_ref, file_path, line_number, diff), compression}}; a reader that failed has
// {"error": text}. Fails the calling test when the readers cannot be started.
nlohmann::json ReadParquetBack(const std::string& path);

}  // namespace zorv::testing
