#!/usr/bin/env bash
# The store of earlier local runs next to the file tools that bound it:
#   - lookup over SESSIONS stored sessions with KEYS-key maps (half of them of other command
#     arguments), start to match list, against `cat` of every hashes.json to /dev/null (the
#     read bandwidth floor); target within 3x;
#   - store of BATCHES batches against a STORE_KEYS-key map with the same ignore patterns,
#     against BATCHES copies with `cp` of one file the size of that map's hashes.json; target
#     within 2x.
#
#   bench/ymr_storage_bench.sh [sessions] [keys] [batches] [store keys]
#                              (defaults 2000 50000 500 200000)
#
# Environment: BUILD (build directory), WORK (where the stores go, default a new /tmp folder,
# reused when it holds the seeded sessions already), RUNS (best of, default 3).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sessions=${1:-2000}
keys=${2:-50000}
batches=${3:-500}
store_keys=${4:-200000}
build=${BUILD:-$here/build/ymr-storage-bench}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d /tmp/ymr-storage-bench.XXXXXX)}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 ymr_store_run >/dev/null
driver=$build/bench/ymr_store_run

seeded=$work/seeded-$sessions-$keys
if [ ! -d "$seeded" ]; then
  "$driver" seed "$seeded.tmp" "$sessions" "$keys"
  mv "$seeded.tmp" "$seeded"
fi

# shellcheck source=lib.sh
source "$here/bench/lib.sh"

find_matches() { "$driver" find "$seeded" "$keys"; }
cat_hashes() { find "$seeded" -name hashes.json -print0 | xargs -0 cat >/dev/null; }

stores=$work/stores
store_batches() {
  rm -rf "$stores"
  "$driver" store "$stores" "$batches" "$store_keys"
}
# One map of the store's size, as its hashes.json holds it.
store_batches >/dev/null
sample=$work/sample-hashes.json
cp "$(find "$stores" -name hashes.json | head -1)" "$sample"
copies=$work/copies
copy_files() {
  rm -rf "$copies"
  mkdir -p "$copies"
  for i in $(seq "$batches"); do cp "$sample" "$copies/$i"; done
}

lookup=$(best_of find_matches)
floor=$(best_of cat_hashes)
store=$(best_of store_batches)
cp_time=$(best_of copy_files)
"$driver" find "$seeded" "$keys"
python3 - "$sessions" "$keys" "$lookup" "$floor" "$batches" "$store_keys" "$store" "$cp_time" <<'PY'
import sys
s, k, lk, fl, b, sk, st, cp = sys.argv[1], sys.argv[2], *map(float, sys.argv[3:5]), sys.argv[5], sys.argv[6], *map(float, sys.argv[7:9])
print(f"lookup, {s} sessions x {k} keys: zorv {lk:.3f}s  cat {fl:.3f}s  ratio {lk/fl:.2f}x (target <= 3x)")
print(f"store, {b} batches x {sk} keys:  zorv {st:.3f}s  cp {cp:.3f}s  ratio {st/cp:.2f}x (target <= 2x)")
PY
rm -rf "$stores" "$copies"
echo "sessions kept in $work"
