// Reads one Parquet file with two independent readers and prints what each saw as one JSON
// document: {"hyparquet": {...}, "duckdb": {...}}. Run with the readers' install folder as the
// working directory, so that the bare imports resolve there.
import { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects } from 'hyparquet';
import { DuckDBInstance } from '@duckdb/node-api';

const path = process.argv[process.argv.length - 1];
const out = {};

const plain = (v) => (typeof v === 'bigint' ? Number(v) : v);

try {
  const file = await asyncBufferFromFile(path);
  const meta = await parquetMetadataAsync(file);
  const names = meta.schema.slice(1).map((s) => s.name);
  const objects = await parquetReadObjects({ file });
  out.hyparquet = {
    num_rows: plain(meta.num_rows),
    schema: meta.schema.slice(1).map((s) => ({
      name: s.name,
      type: s.type,
      repetition: s.repetition_type,
      converted: s.converted_type ?? null,
      logical: s.logical_type ?? null,
    })),
    chunks: meta.row_groups.map((g) =>
      g.columns.map((c) => ({ codec: c.meta_data.codec, encodings: c.meta_data.encodings })),
    ),
    rows: objects.map((o) => names.map((n) => plain(o[n]))),
  };
} catch (e) {
  out.hyparquet = { error: String(e && e.stack ? e.stack : e) };
}

try {
  const instance = await DuckDBInstance.create(':memory:', { threads: '1' });
  const con = await instance.connect();
  const quoted = "'" + path.replaceAll("'", "''") + "'";
  const types = await con.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet(${quoted})`);
  const rows = await con.runAndReadAll(
    `SELECT repo_ref, file_path, line_number, diff FROM read_parquet(${quoted})`,
  );
  const meta = await con.runAndReadAll(
    `SELECT path_in_schema, compression FROM parquet_metadata(${quoted})`,
  );
  out.duckdb = {
    types: types.getRowObjectsJson().map((r) => [r.column_name, r.column_type]),
    rows: rows.getRowsJson(),
    compression: meta.getRowsJson(),
  };
} catch (e) {
  out.duckdb = { error: String(e && e.stack ? e.stack : e) };
}

process.stdout.write(JSON.stringify(out));
