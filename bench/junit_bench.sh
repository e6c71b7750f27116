#!/usr/bin/env bash
# The JUnit reader on a generated report: streaming and whole reading next to
# `xmllint --stream --noout` on the same file, as ratios, with each one's peak memory.
#
#   bench/junit_bench.sh [size in MB] [shape]      (default 500 mixed)
#
# Shapes as bench/gen_junit.py writes them: mixed (1,000 cases per MB, 10 % failures with
# multi-KB stack traces, system-out on every case), small (2,900 cases per MB) or large (100
# per MB). Targets: streaming at least as fast as
# xmllint --stream and under 64 MB peak whatever the size; whole reading within 1.5x of
# streaming. Environment: BUILD (build directory), WORK (where the report goes), RUNS (best of).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mb=${1:-500}
shape=${2:-mixed}
build=${BUILD:-$here/build/junit-bench}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d)}
report=$work/junit-${shape}-${size_mb}mb.xml

if ! command -v xmllint >/dev/null; then
  echo "installing xmllint (libxml2-utils)" >&2
  apt-get install -y libxml2-utils >/dev/null
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 junit_read >/dev/null
reader=$build/bench/junit_read

if [ ! -s "$report" ] || [ ! -s "$report.cases" ]; then
  python3 "$here/bench/gen_junit.py" "$report" "$size_mb" "$shape" >"$report.cases"
fi
read -r expected expected_failed <"$report.cases"
bytes=$(stat -c %s "$report")
cat "$report" >/dev/null  # into the page cache, so every contender reads from memory

. "$here/bench/measure.sh"

# The three take turns, one run each per round: the best time and the highest peak of each.
better() { awk "BEGIN{exit !($1 < $2)}"; }
rounds=$runs runs=1
x_t= s_t= w_t= x_m=0 s_m=0 w_m=0
for _ in $(seq "$rounds"); do
  read -r t m < <(measure xmllint --stream --noout "$report")
  { [ -z "$x_t" ] || better "$t" "$x_t"; } && x_t=$t
  better "$x_m" "$m" && x_m=$m
  read -r t m < <(measure "$reader" stream "$report")
  s_out=$(cat "$work/out.txt")
  { [ -z "$s_t" ] || better "$t" "$s_t"; } && s_t=$t
  better "$s_m" "$m" && s_m=$m
  read -r t m < <(measure "$reader" whole "$report")
  w_out=$(cat "$work/out.txt")
  { [ -z "$w_t" ] || better "$t" "$w_t"; } && w_t=$t
  better "$w_m" "$m" && w_m=$m
done

# Both readings must find every test case gen_junit.py wrote: a figure of a reading that
# stopped early would be a lie.
for out in "$s_out" "$w_out"; do
  if [[ $out != *" tests=$expected failed=$expected_failed "* ]]; then
    echo "the reader gave \"$out\", not $expected tests of which $expected_failed failed" >&2
    exit 1
  fi
done

printf 'report: %s (%d bytes)\n' "$report" "$bytes"
printf 'zorv stream:  %s\nzorv whole:   %s\n' "$s_out" "$w_out"
printf '%-24s %9s %9s %10s\n' "reader" "seconds" "MB/s" "peak MB"
for row in "xmllint --stream:$x_t:$x_m" "zorv streaming:$s_t:$s_m" "zorv whole:$w_t:$w_m"; do
  IFS=: read -r name t m <<<"$row"
  printf '%-24s %9.2f %9.1f %10.1f\n' "$name" "$t" "$(awk "BEGIN{print $bytes/1048576/($t>0?$t:0.001)}")" "$m"
done
awk -v x="$x_t" -v s="$s_t" -v w="$w_t" 'BEGIN {
  printf "streaming / xmllint --stream: %.2f (target <= 1.00)\n", s / x
  printf "whole / streaming:            %.2f (target <= 1.50)\n", w / s
}'
