#!/usr/bin/env bash
# `zorv artifact upload` next to `curl --parallel --parallel-max 5 -T` of the same files to the
# same stand-in registry on 127.0.0.1: 2,000 files of 64 KB, then 4 files of 256 MB. The
# stand-in starts a thread per connection; the small files also go to a second one that takes
# SLOW_MS (default 5) ms after each accept before the next, a server slow to take connections.
# The two programs alternate within each run; prints the median wall times, their ratio
# (target 1x) and both programs' peak resident size from /usr/bin/time -v (zorv's must stay flat
# for the large files: they are streamed from disk, never held whole).
# A timed command that fails, or a stand-in that did not receive every file and byte with the
# right token, ends the script with an error: a figure of a broken run would be a lie.
#
#   bench/artifact_bench.sh [small count] [large MB]      (defaults 2000 and 256)
#
# Environment: BUILD (the build directory; default the release build), WORK (where the files
# go), RUNS (runs per program and set; default 5), SLOW_MS.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
small_count=${1:-2000}
large_mb=${2:-256}
runs=${RUNS:-5}
slow_ms=${SLOW_MS:-5}
build=${BUILD:-$here/build/release}
work=${WORK:-$(mktemp -d)}
token=bench-token

fail() {
  echo "artifact_bench: $*" >&2
  exit 1
}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_STATIC=ON \
  -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 zorv registry_sink >/dev/null
zorv=${ZORV:-$build/zorv}

mkdir -p "$work/small" "$work/large"
if [ "$(find "$work/small" -type f | wc -l)" -ne "$small_count" ]; then
  rm -f "$work/small"/*
  head -c $((64 * 1024)) /dev/urandom >"$work/seed"
  for i in $(seq -w 1 "$small_count"); do cp "$work/seed" "$work/small/f$i.bin"; done
fi
for i in 1 2 3 4; do
  f=$work/large/big$i.bin
  [ "$(stat -c %s "$f" 2>/dev/null || echo 0)" -eq $((large_mb * 1024 * 1024)) ] ||
    head -c $((large_mb * 1024 * 1024)) /dev/urandom >"$f"
done
cat "$work"/small/* "$work"/large/* >/dev/null # both programs read from the page cache

# start_sink <name> <accept delay ms>: a stand-in whose base URL lands in $work/<name>.url.
sinks=()
trap 'for p in "${sinks[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
start_sink() {
  rm -f "$work/$1.port"
  "$build/bench/registry_sink" "$work/$1.port" "$token" "$2" &
  sinks+=($!)
  for _ in $(seq 50); do [ -s "$work/$1.port" ] && break; sleep 0.1; done
  [ -s "$work/$1.port" ] || fail "the stand-in registry $1 did not start"
  echo "http://127.0.0.1:$(cat "$work/$1.port")" >"$work/$1.url"
}
start_sink fast 0
start_sink slow "$slow_ms"

# The runs: <label> <files> <stand-in>.
cases=("small small fast" "small-slow small slow" "large large fast")

# One curl configuration per case, written before any timing: the same registry paths that
# zorv derives from "upload ." in the files' directory.
for c in "${cases[@]}"; do
  read -r label dir sink <<<"$c"
  base=$(cat "$work/$sink.url")
  : >"$work/$label.curl"
  for f in "$work/$dir"/*; do
    printf 'upload-file = "%s"\nurl = "%s/pkg/acc/reg/files/run/v1/%s/%s"\noutput = /dev/null\n' \
      "$f" "$base" "$dir" "$(basename "$f")" >>"$work/$label.curl"
  done
done

# timed <program> <case> <command...>: one run from the case's directory under /usr/bin/time
# -v; appends "<wall s> <peak MB>" to $work/<program>.<case>. Fails unless the command succeeds
# and the stand-in received exactly the files and bytes, all with the token.
timed() {
  local label=$1 set_label=$2 set sink base
  read -r _ set sink <<<"$(printf '%s\n' "${cases[@]}" | grep "^$set_label ")"
  base=$(cat "$work/$sink.url")
  shift 2
  local files bytes t0 t1
  files=$(find "$work/$set" -type f | wc -l)
  bytes=$(find "$work/$set" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  curl -sf "$base/reset" >/dev/null
  t0=$(date +%s.%N)
  if ! (cd "$work/$set" && /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/out.txt" 2>&1); then
    tail -n 20 "$work/out.txt" >&2
    fail "$label on $set_label failed"
  fi
  t1=$(date +%s.%N)
  local got want="files=$files bytes=$bytes bad=0"
  got=$(curl -sf "$base/stats")
  [ "$got" = "$want" ] || fail "$label on $set_label: the stand-in received $got (wanted $want)"
  local peak
  peak=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2 / 1024}' "$work/time.txt")
  echo "$(awk "BEGIN {print $t1 - $t0}") $peak" >>"$work/$label.$set_label"
}

curl_cmd=(curl --silent --show-error --fail --parallel --parallel-max 5
  -H "Authorization: Pellomarc $token" -H "Content-Type: application/octet-stream" -H "Expect:")
zorv_env() {
  echo env -i PATH=/usr/bin:/bin KORVANE_ACCOUNT_ID=acc "KORVANE_QDX_URL=$(cat "$work/$1.url")" \
    "KORVANE_QDX_TOKEN=$token" CI_NATIVE_QDX_REGISTRY=reg KORVANE_PIPELINE_UNIQUE_ID=run \
    KORVANE_BUILD_ID=1
}

rm -f "$work"/curl.* "$work"/zorv.*
echo "load before: $(uptime)"
for _ in $(seq "$runs"); do
  for c in "${cases[@]}"; do
    read -r label _ sink <<<"$c"
    timed curl "$label" "${curl_cmd[@]}" -K "$work/$label.curl"
    # shellcheck disable=SC2046 # the words of the environment, none holds a blank
    timed zorv "$label" $(zorv_env "$sink") "$zorv" artifact upload .
  done
done
echo "load after:  $(uptime)"

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
for set in small small-slow large; do
  c_s=$(cut -d' ' -f1 "$work/curl.$set" | median)
  z_s=$(cut -d' ' -f1 "$work/zorv.$set" | median)
  c_mb=$(cut -d' ' -f2 "$work/curl.$set" | sort -n | tail -1)
  z_mb=$(cut -d' ' -f2 "$work/zorv.$set" | sort -n | tail -1)
  printf '%-10s curl --parallel-max 5 -T  median %6.2f s  peak %7s MB\n' "$set" "$c_s" "$c_mb"
  printf '%-10s zorv artifact upload     median %6.2f s  peak %7s MB\n' "$set" "$z_s" "$z_mb"
  awk -v s="$set" -v c="$c_s" -v z="$z_s" -v n="$runs" \
    'BEGIN {printf "%-10s ratio %.2fx curl over %d runs each (target 1x)\n", s, z / (c > 0 ? c : 1e-9), n}'
done
# Streamed, not held: the large files' peak stays far below one file's size.
z_large=$(cut -d' ' -f2 "$work/zorv.large" | sort -n | tail -1)
awk -v p="$z_large" -v mb="$large_mb" 'BEGIN {exit !(p < mb / 4)}' ||
  fail "zorv's peak of $z_large MB on the large files is not flat (files of $large_mb MB)"
