#!/usr/bin/env bash
# `zorv errors evaluate` over two generated logs of SIZE_MB each (default 200) with 50 rule
# groups (25 regular expressions, 25 plain texts, each looked for in both logs, none found, so
# that every condition stays pending to the end), next to `grep -E -f` with the same 50 patterns
# over the same two files. Target: at most 1.5x.
#
# evaluate reads only the last 25 MiB of a log, so the whole-file ratio flatters it; the script
# also prints the ratio against grep over those same 25 MiB tails, which compares the matching
# work byte for byte.
#
#   bench/errors_bench.sh [size in MB]
#
# Environment: BUILD (build directory), WORK (where the logs go, default a new /tmp folder,
# reused when it holds them already), RUNS (best of, default 3).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mb=${1:-200}
build=${BUILD:-$here/build/errors-bench}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d /tmp/errors-bench.XXXXXX)}
mkdir -p "$work"

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 zorv >/dev/null
zorv=$build/zorv

out=$work/stdout-$size_mb.log
err=$work/stderr-$size_mb.log
if [ ! -f "$out" ] || [ ! -f "$err" ]; then
  python3 - "$out" "$err" "$size_mb" <<'PY'
import random, sys
out, err, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
rnd = random.Random(7)
words = ("compiling linking module test passed skipped warning deprecated resolving "
         "downloading artifact cache hit miss thread worker gradle maven npm pytest").split()
def make(path, tag):
    target = mb * 1000 * 1000
    lines, size = [], 0
    with open(path, "w") as f:
        while size < target:
            n = rnd.randint(4, 18)
            line = f"{tag} {rnd.randint(0, 10**6):07d} " + " ".join(rnd.choice(words) for _ in range(n))
            if rnd.random() < 0.05:
                line = line.upper()
            lines.append(line)
            size += len(line) + 1
            if len(lines) == 10000:
                f.write("\n".join(lines) + "\n")
                lines = []
        if lines:
            f.write("\n".join(lines) + "\n")
make(out, "[INFO]")
make(err, "[WARN]")
PY
fi

rules=$work/errors.yaml
patterns=$work/patterns.txt
python3 - "$rules" "$patterns" <<'PY'
import sys
rules, patterns = sys.argv[1], sys.argv[2]
groups, pats = [], []
for i in range(50):
    if i % 2 == 0:
        operand, value = "regex", f"FATAL-{i}: .*timed out after [0-9]+ms"
        pats.append(value)
    else:
        operand, value = "contains", f"segmentation fault in worker {i}"
        pats.append(value)
    groups.append(f"""  - name: rule-{i}
    conditionExpression:
      operator: OR
      conditions:
        - {{key: standardOutput, operand: {operand}, value: '{value}'}}
        - {{key: standardErrorOutput, operand: {operand}, value: '{value}'}}
    actions:
      - {{type: setErrorCategory, value: c{i}}}
""")
open(rules, "w").write("version: 1\nruleGroups:\n" + "".join(groups))
open(patterns, "w").write("\n".join(pats) + "\n")
PY

tail_bytes=26214400
out_tail=$work/stdout-$size_mb.tail
err_tail=$work/stderr-$size_mb.tail
tail -c "$tail_bytes" "$out" >"$out_tail"
tail -c "$tail_bytes" "$err" >"$err_tail"

cache=$work/cache
mkdir -p "$cache"
chmod 755 "$cache"
# Warm the rules cache so that every timed run is a hit, as in a pipeline after its first step.
"$zorv" errors evaluate --yaml-path="$rules" --cache-dir="$cache" >/dev/null

# shellcheck source=lib.sh
source "$here/bench/lib.sh"

evaluate() {
  "$zorv" errors evaluate --yaml-path="$rules" --cache-dir="$cache" --stdout-path="$out" \
    --stderr-path="$err" --exit-code=1
}
# grep exits 1 when nothing matches, which is this benchmark's expected result.
grep_whole() { LC_ALL=C grep -c -E -f "$patterns" "$out" "$err" || [ $? -eq 1 ]; }
grep_tails() { LC_ALL=C grep -c -E -f "$patterns" "$out_tail" "$err_tail" || [ $? -eq 1 ]; }

result=$(evaluate)
case $result in
  '{"matched":false,"rule_count":50}') ;;
  *) echo "unexpected result: $result" >&2; exit 1 ;;
esac

ze=$(best_of evaluate)
gw=$(best_of grep_whole)
gt=$(best_of grep_tails)
python3 - "$size_mb" "$ze" "$gw" "$gt" <<'PY'
import sys
mb = sys.argv[1]
ze, gw, gt = map(float, sys.argv[2:5])
print(f"errors evaluate, 2 logs of {mb} MB, 50 rules: zorv {ze:.3f}s  grep -E -f {gw:.3f}s  "
      f"ratio {ze/gw:.2f}x (target <= 1.5x)")
print(f"  same 25 MiB tails that zorv reads:        zorv {ze:.3f}s  grep -E -f {gt:.3f}s  "
      f"ratio {ze/gt:.2f}x")
PY
echo "logs kept in $work"
