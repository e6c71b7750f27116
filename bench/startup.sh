#!/usr/bin/env bash
# Start-up time of the release binary next to /bin/true and git --version: the commands take
# turns within each round (so a change of load touches all alike), and each one's median over
# the rounds is printed with zorv's figure above /bin/true. A run that fails, or a --version
# that prints no version, ends the script instead of giving a figure.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
zorv=${ZORV:-$here/build/release/zorv}
runs=${RUNS:-300}
[ -x "$zorv" ] || { echo "build the release binary first: scripts/run --version" >&2; exit 1; }

python3 - "$runs" "$zorv" <<'PY'
import subprocess, sys, time, statistics
runs, zorv = int(sys.argv[1]), sys.argv[2]
cmds = {
    "/bin/true": ["/bin/true"],
    "git --version": ["git", "--version"],
    "zorv --version": [zorv, "--version"],
    "zorv --help": [zorv, "--help"],
}
samples = {name: [] for name in cmds}
names = list(cmds)
for r in range(runs):
    for name in names[r % len(names):] + names[:r % len(names)]:
        t = time.perf_counter()
        p = subprocess.run(cmds[name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        samples[name].append((time.perf_counter() - t) * 1000)
        if p.returncode != 0 or (name == "zorv --version" and not p.stdout.strip()):
            sys.exit(f"startup: {name} failed (exit status {p.returncode})")
med = {name: statistics.median(s) for name, s in samples.items()}
for name in names:
    print(f"{name:<22} {med[name]:8.3f} ms")
t, g = med["/bin/true"], med["git --version"]
v, h = med["zorv --version"], med["zorv --help"]
print(f"zorv --version: {v - t:.3f} ms above /bin/true (target < 1 ms), {v / g:.2f}x git --version")
print(f"zorv --help:    {h - t:.3f} ms above /bin/true, {h / g:.2f}x git --version")
PY
