#!/usr/bin/env bash
# The lookup over tampered sessions within the stored files' limits: SESSIONS sessions, each of
# a DATA_MB data.json of the looked-up command and a HASHES_MB hashes.json whose keys are out
# of order, so that only the general decoder can read it, and its tree outgrows the store's
# examination budget. Every such session is skipped. Prints the lookup's peak resident memory
# and its time; targets: below 1.5 GiB and 60 s at the defaults.
#
#   bench/ymr_storage_tampered_bench.sh [sessions] [data MB] [hashes MB]   (defaults 4 60 510)
#
# Environment: BUILD (build directory), WORK (where the sessions go, default a new /tmp folder,
# reused when it holds them already; they take sessions x (data + hashes) MB of disk), DRIVER
# (a ymr_store_run to use instead of BUILD's, such as another checkout's).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sessions=${1:-4}
data_mb=${2:-60}
hashes_mb=${3:-510}
build=${BUILD:-$here/build/ymr-storage-bench}
work=${WORK:-$(mktemp -d /tmp/ymr-storage-tampered.XXXXXX)}

if [ -z "${DRIVER:-}" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
  ninja -C "$build" -j4 ymr_store_run >/dev/null
fi
driver=${DRIVER:-$build/bench/ymr_store_run}

seeded=$work/tampered-$sessions-$data_mb-$hashes_mb
if [ ! -d "$seeded" ]; then
  "$driver" seed-tampered "$seeded.tmp" "$sessions" "$data_mb" "$hashes_mb"
  mv "$seeded.tmp" "$seeded"
fi
cat "$seeded"/*/* >/dev/null
start=$(date +%s.%N)
result=$( { /usr/bin/time -f '%M' "$driver" find "$seeded" 1000 2>&1; } )
end=$(date +%s.%N)
peak_kb=$(echo "$result" | tail -1)
echo "$result" | head -n -1
echo "lookup, $sessions tampered sessions of $data_mb MB data and $hashes_mb MB hashes:" \
  "peak $((peak_kb / 1024)) MiB (target < 1536 MiB), $(echo "$end - $start" | bc) s (target < 60 s)"
echo "sessions kept in $work"
