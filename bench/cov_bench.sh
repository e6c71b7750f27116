#!/usr/bin/env bash
# The coverage writer next to its peers on the same generated inputs, as ratios, with each
# one's peak memory:
#   1. an LCOV trace of 10 million DA lines over 20,000 files to Parquet (Write, no network)
#      beside `wc -l` (the read floor) and `lcov --summary`; then the same at 10x the size for
#      the memory (targets: within 3x of wc -l, at least 10x faster than lcov, peak memory flat);
#   2. a JaCoCo report of 500 MB beside `xmlwf` (target: within 1.5x, memory flat);
#   3. the Parquet writer alone on 10 million rows over 5,000 paths beside DuckDB's COPY with
#      one thread and Snappy of the same rows from a table it made beforehand, so that each
#      side's time is the encoding alone (targets: at least as fast, file within 1.5x of
#      DuckDB's).
#
#   bench/cov_bench.sh [lcov|jacoco|encode|all]      (default all)
# Environment: BUILD (build directory), WORK (where the inputs go), RUNS (best of),
# BIG=0 skips the 10x LCOV run, JACOCO_MB (default 500).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
what=${1:-all}
build=${BUILD:-$here/build/bench}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d)}
jacoco_mb=${JACOCO_MB:-500}
readers=${ZORV_DEPS_DIR:-$here/.deps}/node

need() {
  command -v "$1" >/dev/null || { echo "installing $2" >&2; apt-get install -y -qq "$2" >/dev/null; }
}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 cov_write >/dev/null
driver=$build/bench/cov_write

. "$here/bench/measure.sh"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 0.001) }'; }

lcov_bench() {
  need lcov lcov
  local report=$work/lcov.info big=$work/lcov-10x.info
  [ -s "$report" ] || python3 "$here/bench/gen_cov.py" lcov "$report" 10000000 20000
  cat "$report" >/dev/null
  read -r wc_t wc_m < <(measure wc -l "$report")
  read -r z_t z_m < <(measure "$driver" report lcov "$report" "$work/lcov.parquet")
  read -r l_t l_m < <(RUNS=1 measure lcov --summary "$report")
  printf 'LCOV %s (%d bytes), Parquet %d bytes\n' "$report" "$(stat -c %s "$report")" \
    "$(stat -c %s "$work/lcov.parquet")"
  printf '  %-16s %8.2f s %8.1f MB\n' "wc -l" "$wc_t" "$wc_m" "zorv Write" "$z_t" "$z_m" \
    "lcov --summary" "$l_t" "$l_m"
  echo "  zorv / wc -l: $(ratio "$z_t" "$wc_t") (target <= 3); lcov / zorv: $(ratio "$l_t" "$z_t") (target >= 10)"
  if [ "${BIG:-1}" != 0 ]; then
    [ -s "$big" ] || python3 "$here/bench/gen_cov.py" lcov "$big" 100000000 200000
    read -r b_t b_m < <(RUNS=1 measure "$driver" report lcov "$big" "$work/lcov-10x.parquet")
    printf '  10x: %.2f s, peak %.1f MB, Parquet %d bytes (memory target: under 64 MB plus the output)\n' \
      "$b_t" "$b_m" "$(stat -c %s "$work/lcov-10x.parquet")"
  fi
}

jacoco_bench() {
  need xmlwf expat
  local report=$work/jacoco-${jacoco_mb}mb.xml
  [ -s "$report" ] || python3 "$here/bench/gen_cov.py" jacoco "$report" "$jacoco_mb"
  cat "$report" >/dev/null
  read -r x_t x_m < <(measure xmlwf "$report")
  read -r z_t z_m < <(measure "$driver" report jacoco "$report" "$work/jacoco.parquet")
  printf 'JaCoCo %s (%d bytes)\n' "$report" "$(stat -c %s "$report")"
  printf '  %-16s %8.2f s %8.1f MB\n' "xmlwf" "$x_t" "$x_m" "zorv Write" "$z_t" "$z_m"
  echo "  zorv / xmlwf: $(ratio "$z_t" "$x_t") (target <= 1.5)"
}

encode_bench() {
  local ours=$work/encode-zorv.parquet theirs=$work/encode-duckdb.parquet
  read -r z_t z_m < <(measure "$driver" encode 10000000 5000 "$ours")
  local z_in; z_in=$(awk '{print $(NF-1)}' "$work/out.txt")
  # Through -e, so that the script's imports resolve in the readers' folder.
  read -r d_t d_m < <(cd "$readers" && measure node --input-type=module \
    -e "$(cat "$here/bench/duckdb_copy.mjs")" -- 10000000 5000 "$theirs")
  local d_in; d_in=$(awk '{print $(NF-1)}' "$work/out.txt")
  printf 'Parquet encoding of 10,000,000 rows over 5,000 paths\n'
  printf '  %-16s %8.2f s (process %.2f s) %10d bytes\n' "zorv" "$z_in" "$z_t" "$(stat -c %s "$ours")" \
    "DuckDB COPY" "$d_in" "$d_t" "$(stat -c %s "$theirs")"
  echo "  DuckDB / zorv time: $(ratio "$d_in" "$z_in") (target >= 1); zorv / DuckDB size: $(ratio "$(stat -c %s "$ours")" "$(stat -c %s "$theirs")") (target <= 1.5)"
}

case $what in
  lcov) lcov_bench ;;
  jacoco) jacoco_bench ;;
  encode) encode_bench ;;
  all) lcov_bench; jacoco_bench; encode_bench ;;
  *) echo "usage: $0 [lcov|jacoco|encode|all]" >&2; exit 2 ;;
esac
