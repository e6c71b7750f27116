#!/usr/bin/env bash
# The call-graph parser on generated call-graph lines (the agents' "*.json" files): its
# throughput in MB/s (target at least 300 MB/s).
#
#   bench/callgraph_bench.sh [size in MB]      (default 200)
#
# Environment: BUILD (build directory), WORK (where the files go, reused when they are there),
# RUNS (best of, default 3). Fails loudly when the parse fails or reads another count of nodes.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mb=${1:-200}
build=${BUILD:-$here/build/callgraph-bench}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d)}
dir=$work/callgraph-${size_mb}mb

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 callgraph_parse >/dev/null
driver=$build/bench/callgraph_parse

# Lines as the Java agent writes them: a test and the source or resource it reached; 5,000
# tests, 200,000 distinct partners, a tenth of the partners resources.
if [ ! -s "$dir/expected" ]; then
  mkdir -p "$dir"
  python3 - "$dir" "$size_mb" <<'PY'
import os, sys
d, size_mb = sys.argv[1], int(sys.argv[2])
target = size_mb * 1024 * 1024
nodes = set()
written = 0
i = 0
part = 0
out = open(os.path.join(d, f"cg{part}.json"), "w")
while written < target:
    t = 1_000_000 + i % 5000
    p = i % 200_000
    test = (f'{{"package":"com.example.suite{t % 50}","method":"test_{t}","id":{t},'
            f'"classID":{t // 10},"params":"","class":"Test{t}","type":"test",'
            f'"file":"src/test/java/com/example/Test{t}.java"}}')
    if p % 10 == 0:
        line = f'{{"test":{test},"resource":{{"id":{p},"file":"res/data{p}.json"}}}}\n'
    else:
        line = (f'{{"test":{test},"source":{{"package":"com.example.core{p % 40}",'
                f'"method":"handle{p}","id":{p},"classID":{p // 7},"params":"java.lang.String",'
                f'"class":"Service{p % 900}","callsReflection":{"true" if p % 13 == 0 else "false"},'
                f'"alwaysRun":false}}}}\n')
    out.write(line)
    written += len(line)
    nodes.add(t)
    nodes.add(p)
    i += 1
    if written // (64 * 1024 * 1024) > part:
        out.close()
        part += 1
        out = open(os.path.join(d, f"cg{part}.json"), "w")
out.close()
open(os.path.join(d, "expected"), "w").write(f"{len(nodes)} nodes\n")
PY
fi
bytes=$(cat "$dir"/*.json | wc -c)
cat "$dir"/*.json >/dev/null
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
  if [[ $out != "$expected"* ]]; then
    echo "the parse read \"$out\", expected \"$expected ...\"" >&2
    exit 1
  fi
}
parse  # checked once outside the timing, where a failure ends the script
t=$(best_of parse)
python3 -c "import sys; b, t = int(sys.argv[1]), float(sys.argv[2]); print(f'call-graph parse, {b / 1048576:.0f} MB: {t:.3f}s, {b / 1048576 / t:.0f} MB/s (target >= 300 MB/s)')" "$bytes" "$t"
