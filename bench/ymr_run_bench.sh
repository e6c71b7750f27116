#!/usr/bin/env bash
# The overhead of a local run: `zorv ymr -p 8 --stdout -- true` (eight processes of `true` under
# the local coordinator, in a small git repository, with a private HOME) next to
# `xargs -P 8` starting the same eight processes. Target: within 1.5x plus 20 ms.
#
#   bench/ymr_run_bench.sh
#
# Environment: BUILD (build directory), RUNS (best of, default 10).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$here/build/ymr-bench}
runs=${RUNS:-10}
work=$(mktemp -d /tmp/ymr-run-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j4 zorv >/dev/null
zorv=$build/zorv

repo=$work/repo
mkdir -p "$repo" "$work/home"
git -C "$repo" init -q
printf 'print("hello")\n' >"$repo/main.py"
git -C "$repo" add -A
git -C "$repo" -c user.name=bench -c user.email=bench@example.com commit -qm init

run_zorv() {
  (cd "$repo" && env -i PATH="$PATH" HOME="$work/home" "$zorv" ymr -p 8 --stdout --no-report \
    --disable-agents -- true)
}
run_xargs() {
  printf '%s\n' 1 2 3 4 5 6 7 8 | xargs -P 8 -n 1 sh -c 'exec true'
}

# Both must succeed before their times mean anything.
for side in run_zorv run_xargs; do
  if ! "$side" >"$work/$side.out" 2>&1; then
    echo "ymr_run_bench: $side failed:" >&2
    cat "$work/$side.out" >&2
    exit 1
  fi
done
grep -q "All 8 processes completed successfully" "$work/run_zorv.out" || {
  echo "ymr_run_bench: zorv did not report eight successful processes:" >&2
  cat "$work/run_zorv.out" >&2
  exit 1
}

best() {
  local best=
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    if ! "$@" >/dev/null 2>&1; then
      echo "ymr_run_bench: $1 failed while timed" >&2
      exit 1
    fi
    t1=$(date +%s.%N)
    best=$(python3 -c "import sys; a=float(sys.argv[1]); b=sys.argv[2]; print(a if not b else min(a, float(b)))" \
      "$(python3 -c "print($t1 - $t0)")" "$best")
  done
  echo "$best"
}

z=$(best run_zorv)
x=$(best run_xargs)
python3 - "$z" "$x" <<'PY'
import sys
z, x = float(sys.argv[1]), float(sys.argv[2])
limit = 1.5 * x + 0.020
print(f"zorv ymr -p 8 --stdout -- true: {z * 1000:.1f} ms")
print(f"xargs -P 8 true:                {x * 1000:.1f} ms")
print(f"ratio {z / x:.2f}x, overhead {(z - x) * 1000:.1f} ms; target <= {limit * 1000:.1f} ms: "
      + ("met" if z <= limit else "MISSED"))
PY
