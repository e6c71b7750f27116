#!/usr/bin/env bash
# The call-graph parser on generated call-graph and visibility files (bench/gen_callgraph.py):
# its throughput in MB/s over both kinds (target at least 300 MB/s).
#
#   bench/callgraph_bench.sh [size in MB] [shape]      (default 200 agent)
#
# Shapes: agent (the files as the language agents write them) or compact (short lines).
# Environment: BUILD (build directory), WORK (where the files go, reused when they are there),
# RUNS (best of, default 3). Fails loudly when the parse fails or reads another count of nodes.
# Also times the floor under the parse: the same files only read and split into lines.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mb=${1:-200}
shape=${2:-agent}
build=${BUILD:-$here/build/callgraph-bench}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d)}
dir=$work/callgraph-${shape}-${size_mb}mb

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j3 callgraph_parse >/dev/null
driver=$build/bench/callgraph_parse

if [ ! -s "$dir/expected" ]; then
  python3 "$here/bench/gen_callgraph.py" "$dir" "$size_mb" "$shape"
fi
# The compact shape has no visibility files: only the files that are there are counted.
data=$(find "$dir" -maxdepth 1 -type f \( -name '*.json' -o -name '*.csv' \))
# shellcheck disable=SC2086 # the generator's file names hold no blanks
bytes=$(cat $data | wc -c)
expected=$(cat "$dir/expected")

# shellcheck source=lib.sh
source "$here/bench/lib.sh"
parse() {
  local out
  if ! out=$("$driver" "$dir"); then
    echo "the parse failed" >&2
    exit 1
  fi
  # The parser names the files it reads first; the counts are the last line.
  out=${out##*$'\n'}
  if [[ $out != "$expected" ]]; then
    echo "the parse read \"$out\", expected \"$expected\"" >&2
    exit 1
  fi
}
parse  # checked once outside the timing, where a failure ends the script
t=$(best_of parse)
python3 -c "import sys; b, t = int(sys.argv[1]), float(sys.argv[2]); print(f'call-graph parse, {b / 1048576:.0f} MB ($shape): {t:.3f}s, {b / 1048576 / t:.0f} MB/s (target >= 300 MB/s)')" "$bytes" "$t"
floor=$(best_of "$driver" --lines "$dir")
python3 -c "import sys; b, t = int(sys.argv[1]), float(sys.argv[2]); print(f'  reading and splitting the lines alone: {t:.3f}s, {b / 1048576 / t:.0f} MB/s')" "$bytes" "$floor"
