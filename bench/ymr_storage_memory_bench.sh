#!/usr/bin/env bash
# The lookup's memory over sessions near the stored files' limits: SESSIONS sessions, each of a
# DATA_MB data.json (decoded whole, every test of the looked-up command) and a HASHES_MB
# hashes.json, looked up on every core. Prints the lookup's peak resident memory; target: below
# 2 GiB at the defaults, however many sessions there are (the store examines fewer at once than
# their number would allow).
#
#   bench/ymr_storage_memory_bench.sh [sessions] [data MB] [hashes MB]   (defaults 8 60 510)
#
# Environment: BUILD (build directory), WORK (where the sessions go, default a new /tmp folder,
# reused when it holds them already; they take sessions x (data + hashes) MB of disk).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sessions=${1:-8}
data_mb=${2:-60}
hashes_mb=${3:-510}
build=${BUILD:-$here/build/ymr-storage-bench}
work=${WORK:-$(mktemp -d /tmp/ymr-storage-memory.XXXXXX)}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 ymr_store_run >/dev/null
driver=$build/bench/ymr_store_run

seeded=$work/large-$sessions-$data_mb-$hashes_mb
if [ ! -d "$seeded" ]; then
  "$driver" seed-large "$seeded.tmp" "$sessions" "$data_mb" "$hashes_mb"
  mv "$seeded.tmp" "$seeded"
fi
peak_kb=$( { /usr/bin/time -f '%M' "$driver" find "$seeded" 1000 >/dev/null; } 2>&1 | tail -1)
echo "lookup, $sessions sessions of $data_mb MB data and $hashes_mb MB hashes:" \
  "peak $((peak_kb / 1024)) MiB (target < 2048 MiB)"
echo "sessions kept in $work"
