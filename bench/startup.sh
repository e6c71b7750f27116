#!/usr/bin/env bash
# Start-up time of the release binary next to /bin/true and git --version: the median over
# many runs of each, and zorv's figure above /bin/true.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
zorv=${ZORV:-$here/build/release/zorv}
runs=${RUNS:-300}
[ -x "$zorv" ] || { echo "build the release binary first: scripts/run --version" >&2; exit 1; }

median_ms() {
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time, statistics
runs = int(sys.argv[1]); cmd = sys.argv[2:]
samples = []
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    samples.append((time.perf_counter() - t) * 1000)
print(f"{statistics.median(samples):.3f}")
PY
}

true_ms=$(median_ms /bin/true)
git_ms=$(median_ms git --version)
ver_ms=$(median_ms "$zorv" --version)
help_ms=$(median_ms "$zorv" --help)
printf '%-22s %8s ms\n' "/bin/true" "$true_ms" "git --version" "$git_ms" \
  "zorv --version" "$ver_ms" "zorv --help" "$help_ms"
python3 - "$true_ms" "$git_ms" "$ver_ms" "$help_ms" <<'PY'
import sys
t, g, v, h = map(float, sys.argv[1:])
print(f"zorv --version: {v - t:.3f} ms above /bin/true (target < 2 ms), {v / g:.2f}x git --version")
print(f"zorv --help:    {h - t:.3f} ms above /bin/true, {h / g:.2f}x git --version")
PY
