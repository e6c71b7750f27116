#!/usr/bin/env bash
# `zorv ymr print-hashes` over large files, cold (no cache, as in every pipeline run):
#   - blob: a repository of 200 small Java sources and 200 text files with one committed binary
#     of BLOB_MB megabytes, against the same repository without it; target at most 1.2x and a
#     peak under 50 MB; then with that binary modified (so that it is read and hashed): a peak
#     under 50 MB;
# The two runs of a pair alternate (A B A B ...); the medians of RUNS pairs count, and the ratio
# is the median of the pairs' ratios. A peak is the largest resident size of zorv and of each
# process it waited for (git included). Every run must succeed and print what the first run of
# its repository printed, else the script fails.
#
#   bench/ymr_hashes_large_bench.sh
#
# Environment: BUILD (build directory, default build/release), WORK (where the repositories go,
# default a new /tmp folder, reused when it holds them already), RUNS (default 5), CASES
# (default "blob"), BLOB_MB (default 300).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$here/build/release}
runs=${RUNS:-5}
cases=${CASES:-blob}
blob_mb=${BLOB_MB:-300}
work=${WORK:-$(mktemp -d /tmp/ymr-hashes-large.XXXXXX)}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_STATIC=ON \
  -DZORV_BENCH=ON >/dev/null
ninja -C "$build" zorv >/dev/null
zorv=$build/zorv

commit() {
  git -C "$1" add -A
  git -C "$1" -c user.name=b -c user.email=b@example.com -c commit.gpgsign=false \
    commit -q -m bench
}

# make_sources DIR: the 200 Java sources and 200 text files of the blob case.
make_sources() {
  python3 - "$1" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(200):
    p = os.path.join(root, f"src/m{i % 13}/C{i}.java")
    os.makedirs(os.path.dirname(p), exist_ok=True)
    methods = "".join(f"    int m{m}(int x) {{\n        return x * {m} + {i};\n    }}\n\n"
                      for m in range(20))
    with open(p, "w") as f:
        f.write(f"package m{i % 13};\n\npublic class C{i} {{\n{methods}}}\n")
for i in range(200):
    p = os.path.join(root, f"docs/d{i % 17}/page_{i}.txt")
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(f"page {i}\n" + "lorem ipsum dolor sit amet " * 6 + "\n")
PY
}

plain=$work/plain
blob=$work/blob-$blob_mb
if [ ! -d "$plain/.git" ]; then
  rm -rf "$plain"
  git init -q "$plain"
  make_sources "$plain"
  commit "$plain"
fi
if [ ! -d "$blob/.git" ]; then
  rm -rf "$blob"
  git init -q "$blob"
  make_sources "$blob"
  mkdir -p "$blob/assets"
  head -c "$((blob_mb * 1000000))" /dev/urandom >"$blob/assets/model.bin"
  commit "$blob"
fi
git -C "$blob" checkout -q -- .

python3 - "$zorv" "$work" "$runs" "$cases" "$plain" "$blob" <<'PY'
import hashlib, os, shutil, statistics, subprocess, sys, time
zorv, work, runs, cases, plain, blob = sys.argv[1:7]
runs = int(runs)
home = os.path.join(work, "home")
outputs = {}

def cold(repo):
    """One cold print-hashes in `repo`: wall seconds and peak resident MB."""
    shutil.rmtree(os.path.join(home, ".ymr"), ignore_errors=True)
    os.makedirs(home, exist_ok=True)
    out = os.path.join(work, "out.txt")
    with open(out, "wb") as f:
        t0 = time.perf_counter()
        p = subprocess.Popen([zorv, "ymr", "print-hashes"], cwd=repo, stdout=f,
                             stderr=subprocess.PIPE, env={"PATH": os.environ["PATH"], "HOME": home})
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"print-hashes in {repo} failed:\n{err[-2000:]}")
    digest = hashlib.sha256(open(out, "rb").read()).hexdigest()
    if outputs.setdefault(repo, digest) != digest:
        sys.exit(f"print-hashes in {repo} printed another output than its first run")
    return wall, ru.ru_maxrss / 1024

def pairs(a, b):
    rows = [(cold(a), cold(b)) for _ in range(runs)]
    wall_a = statistics.median(r[0][0] for r in rows)
    wall_b = statistics.median(r[1][0] for r in rows)
    ratio = statistics.median(r[0][0] / r[1][0] for r in rows)
    peak_a = [r[0][1] for r in rows]
    peak_b = [r[1][1] for r in rows]
    return wall_a, wall_b, ratio, peak_a, peak_b

def load():
    return ",".join(open("/proc/loadavg").read().split()[:3])

print(f"print-hashes, cold; medians of {runs} paired runs")
if "blob" in cases.split():
    before = load()
    wa, wb, ratio, pa, pb = pairs(blob, plain)
    print(f"  blob      with the committed binary {wa:.3f}s (peak {statistics.median(pa):.0f} MB, "
          f"max {max(pa):.0f})  without it {wb:.3f}s (peak {statistics.median(pb):.0f} MB)  "
          f"ratio {ratio:.2f}x (target <= 1.2x, peak < 50 MB)  load {before} -> {load()}")
    before = load()
    binary = os.path.join(blob, "assets/model.bin")
    with open(binary, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 0xFF]))
    outputs.pop(blob)
    rows = [cold(blob) for _ in range(runs)]
    subprocess.run(["git", "-C", blob, "checkout", "-q", "--", "."], check=True)
    outputs.pop(blob)
    peaks = [r[1] for r in rows]
    print(f"  modified  the binary read and hashed {statistics.median(r[0] for r in rows):.3f}s "
          f"(peak {statistics.median(peaks):.0f} MB, max {max(peaks):.0f}; target < 50 MB)  "
          f"load {before} -> {load()}")
PY
