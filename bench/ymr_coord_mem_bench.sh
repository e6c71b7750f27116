#!/usr/bin/env bash
# The agent server's memory for one large results post: a body of MB megabytes of coverage
# (many files, each with line lists and branch pairs, as a coverage agent sends them) posted to
# the local coordinator of ymr_coord_run's `serve`. Prints the server's peak resident size
# before and after the post (VmHWM, the kernel's high-water mark of its resident size), the growth
# as a multiple of the body, the post's wall time and the server's CPU time for it (user and
# system, from /proc; on a loaded machine the wall time waits on the scheduler, the CPU time
# does not), each also as MB of body per second. Target: growth within 4x the body.
#
#   bench/ymr_coord_mem_bench.sh [mb]      (default 100)
#
# Environment: BUILD (build directory), WORK (scratch directory).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mb=${1:-100}
build=${BUILD:-$here/build/ymr-coord-bench}
work=${WORK:-}
own_work=
if [ -z "$work" ]; then work=$(mktemp -d /tmp/ymr-coord-mem.XXXXXX); own_work=$work; fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j3 ymr_coord_run >/dev/null
driver=$build/bench/ymr_coord_run

python3 - "$work/body.json" "$mb" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
random.seed(7)
target = mb * 1000 * 1000
with open(path, "w") as out:
    out.write('{"runner_id":"0","tests":{')
    out.write(",".join(f'"tests/test_m.py::test_{i}":{{"status":"passed","duration_ns":{1000 + i}}}'
                       for i in range(2000)))
    out.write('},"ignore_patterns":[],"coverage":{"files":{')
    written, n = out.tell(), 0
    while written < target:
        lines = sorted(random.sample(range(1, 20000), 3000))
        covered = lines[::2]
        branches = ",".join(f"[{l},{random.randint(1, 4)}]" for l in lines[::5])
        text = (f'{"," if n else ""}"src/pkg{n // 100}/mod{n}.py":{{'
                f'"line_numbers":[{",".join(map(str, lines))}],'
                f'"covered_line_numbers":[{",".join(map(str, covered))}],'
                f'"branches":[{branches}],"covered_branches":[{branches}]}}')
        out.write(text)
        written += len(text)
        n += 1
    out.write("}}}")
PY
size=$(stat -c %s "$work/body.json")

"$driver" serve "$work" "$work/port" &
pid=$!
# The body and the stored batch are each as large as the post: a scratch directory of our own goes.
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; [ -z "$own_work" ] || rm -rf "$own_work"' EXIT
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "the agent server did not start" >&2; exit 1; }
port=$(cat "$work/port")
hwm() { awk '/^VmHWM:/ {print $2 * 1024}' "/proc/$pid/status"; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }

before=$(hwm)
c0=$(ticks)
t0=$(date +%s.%N)
status=$(curl -sS --noproxy '*' -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  --data-binary "@$work/body.json" "http://127.0.0.1:$port/tests/results")
t1=$(date +%s.%N)
[ "$status" = 200 ] || { echo "the results post was answered $status" >&2; exit 1; }
after=$(hwm)
c1=$(ticks)

python3 - "$size" "$before" "$after" "$t0" "$t1" "$((c1 - c0))" "$(getconf CLK_TCK)" <<'PY'
import sys
size, before, after = (int(x) for x in sys.argv[1:4])
t0, t1 = float(sys.argv[4]), float(sys.argv[5])
cpu = int(sys.argv[6]) / int(sys.argv[7])
growth = after - before
wall = t1 - t0
print(f"results body {size / 1e6:.1f} MB: server peak RSS {before / 1e6:.1f} MB -> "
      f"{after / 1e6:.1f} MB, growth {growth / 1e6:.1f} MB = {growth / size:.2f}x the body "
      f"(target <= 4x); post {wall:.2f}s wall ({size / 1e6 / wall:.0f} MB/s), "
      f"server CPU {cpu:.2f}s ({size / 1e6 / max(cpu, 0.01):.0f} MB/s)")
PY
