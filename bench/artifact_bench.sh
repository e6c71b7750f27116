#!/usr/bin/env bash
# `zorv artifact upload` next to `curl --parallel --parallel-max 5 -T` of the same files to the
# same stand-in registry on 127.0.0.1: 2,000 files of 64 KB, then 4 files of 256 MB. Prints wall
# times, their ratio (target within 1.3x) and both programs' peak memory (zorv's must stay flat:
# files are streamed from disk, never held whole).
#
#   bench/artifact_bench.sh [small count] [large MB]      (defaults 2000 and 256)
#
# Environment: ZORV (the binary; default the release build), WORK (where the files go).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
small_count=${1:-2000}
large_mb=${2:-256}
zorv=${ZORV:-$here/build/release/zorv}
build=$here/build/bench
work=${WORK:-$(mktemp -d)}
[ -x "$zorv" ] || { echo "build the release binary first: scripts/run --version" >&2; exit 1; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 registry_sink >/dev/null

mkdir -p "$work/small" "$work/large"
if [ "$(ls "$work/small" | wc -l)" -ne "$small_count" ]; then
  rm -f "$work/small"/*
  head -c $((64 * 1024)) /dev/urandom >"$work/seed"
  for i in $(seq -w 1 "$small_count"); do cp "$work/seed" "$work/small/f$i.bin"; done
fi
for i in 1 2 3 4; do
  f=$work/large/big$i.bin
  [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -eq $((large_mb * 1024 * 1024)) ] ||
    head -c $((large_mb * 1024 * 1024)) /dev/urandom >"$f"
done
cat "$work"/small/* "$work"/large/* >/dev/null  # both programs read from the page cache

port_file=$work/port
rm -f "$port_file"
"$build/bench/registry_sink" "$port_file" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
base=http://127.0.0.1:$(cat "$port_file")
token=bench-token

measure() {  # wall seconds and peak KB of a command
  /usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1
}
run_zorv() {  # <dir>
  (cd "$1" && env -i PATH=/usr/bin:/bin KORVANE_ACCOUNT_ID=acc KORVANE_QDX_URL="$base" \
    KORVANE_QDX_TOKEN="$token" CI_NATIVE_QDX_REGISTRY=reg KORVANE_PIPELINE_UNIQUE_ID=run \
    KORVANE_BUILD_ID=1 "$zorv" artifact upload .)
}
run_curl() {  # <dir>: one -T per file, the same five at once, the same header
  local cfg=$work/curl.cfg name
  : >"$cfg"
  for f in "$1"/*; do
    name=$(basename "$f")
    printf 'upload-file = "%s"\nurl = "%s/pkg/acc/reg/files/run/v1/%s/%s"\noutput = /dev/null\n' \
      "$f" "$base" "$(basename "$1")" "$name" >>"$cfg"
  done
  curl --silent --show-error --fail --parallel --parallel-max 5 \
    -H "Authorization: Pellomarc $token" -H "Content-Type: application/octet-stream" -H "Expect:" \
    -K "$cfg"
}
export -f run_zorv run_curl
export zorv base token work

for set in small large; do
  read -r c_s c_kb < <(measure bash -c "run_curl $work/$set")
  read -r z_s z_kb < <(measure bash -c "run_zorv $work/$set")
  printf '%-6s curl --parallel-max 5 -T  %7s s %6s MB\n' "$set" "$c_s" "$((c_kb / 1024))"
  printf '%-6s zorv artifact upload     %7s s %6s MB\n' "$set" "$z_s" "$((z_kb / 1024))"
  python3 -c "import sys; print(f'{sys.argv[1]:6} ratio {float(sys.argv[3]) / max(float(sys.argv[2]), 1e-9):.2f}x curl (target 1.3x)')" "$set" "$c_s" "$z_s"
done
