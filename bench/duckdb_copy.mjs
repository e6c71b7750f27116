// DuckDB's Parquet writer on the same rows as `cov_write encode`, with one thread and Snappy:
//   node --input-type=module -e "$(cat duckdb_copy.mjs)" -- <rows> <paths> <out.parquet>
// run in the readers' install folder, where its import resolves.
// The rows are made into a table first, outside the timing, as cov_write is handed its values
// ready to append: only the COPY is timed. Prints the seconds COPY took.
import { DuckDBInstance } from '@duckdb/node-api';

const [rows, paths, out] = process.argv.slice(-3);
const perPath = Math.floor(Number(rows) / Number(paths));
const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
const con = await instance.connect();
const quoted = "'" + out.replaceAll("'", "''") + "'";
await con.run(`CREATE TABLE line_rows AS
  SELECT 'org/repo' AS repo_ref,
         'src/module' || ((i // ${perPath}) % 97) || '/file' || (i // ${perPath}) || '.go' AS file_path,
         (i % ${perPath} + 1)::UINTEGER AS line_number,
         ((i // 7) % 3)::UINTEGER AS line_type,
         (i % 11 = 0) AS diff
  FROM range(${rows}) t(i)
  ORDER BY i`);
const start = process.hrtime.bigint();
await con.run(`COPY line_rows TO ${quoted} (FORMAT parquet, COMPRESSION snappy)`);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`copied ${rows} rows in ${seconds.toFixed(3)} s`);
