#!/usr/bin/env bash
# `zorv ymr print-hashes` over large files, cold (no cache, as in every pipeline run):
#   - blob: a repository of 200 small Java sources and 200 text files with one committed binary
#     of BLOB_MB megabytes, against the same repository without it; target at most 1.2x and a
#     peak under 50 MB; then with that binary modified (so that it is read and hashed): a peak
#     under 50 MB;
#   - java: four Java sources just under the parser's 8 MiB limit, against one of them alone;
#     target: the four peak at no more than 1.3x the one.
# The two runs of a pair alternate (A B A B ...); the medians of RUNS pairs count, and the ratio
# is the median of the pairs' ratios. A peak is the largest resident size of zorv and of each
# process it waited for (git included). Every run must succeed and print what the first run of
# its repository printed, else the script fails.
#
#   bench/ymr_hashes_large_bench.sh
#
# Environment: BUILD (build directory, default build/release), WORK (where the repositories go,
# default a new /tmp folder, reused when it holds them already), RUNS (default 5), CASES
# (default "blob java"), BLOB_MB (default 300).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$here/build/release}
runs=${RUNS:-5}
cases=${CASES:-blob java}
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

# make_large_java DIR N: N sources of one class each, just under 8 MiB, of short methods.
make_large_java() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
limit = 8 * 1024 * 1024 - 4096
os.makedirs(os.path.join(root, "gen"), exist_ok=True)
for k in range(n):
    r = random.Random(k)
    head = f"package gen;\n\nimport java.util.*;\n\npublic class Big{k} {{\n"
    out, size, i = [head], len(head), 0
    while True:
        m = (f"    public int m{i}(int x, List<String> items) {{\n"
             f"        int total = {r.randrange(100)};\n"
             f"        for (int j = 0; j < items.size(); j++) {{\n"
             f"            if (items.get(j).length() > x + {i}) {{ total += j * {r.randrange(9)}; }}"
             f" else {{ total -= j; }}\n"
             f"        }}\n"
             f"        return total + call(\"m{i}\", x, {i % 7});\n    }}\n\n")
        if size + len(m) + 2 > limit:
            break
        out.append(m)
        size += len(m)
        i += 1
    out.append("}\n")
    with open(os.path.join(root, f"gen/Big{k}.java"), "w") as f:
        f.write("".join(out))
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
java1=$work/java-1
java4=$work/java-4
for n in 1 4; do
  d=$work/java-$n
  if [ ! -d "$d/.git" ]; then
    rm -rf "$d"
    git init -q "$d"
    make_large_java "$d" "$n"
    commit "$d"
  fi
done

python3 - "$zorv" "$work" "$runs" "$cases" "$plain" "$blob" "$java1" "$java4" <<'PY'
import hashlib, os, shutil, statistics, subprocess, sys, time
zorv, work, runs, cases, plain, blob, java1, java4 = sys.argv[1:9]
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
if "java" in cases.split():
    before = load()
    w4, w1, ratio, p4, p1 = pairs(java4, java1)
    peak_ratio = statistics.median(a / b for a, b in zip(p4, p1))
    print(f"  java      four sources of 8 MiB {w4:.3f}s (peak {statistics.median(p4):.0f} MB, "
          f"max {max(p4):.0f})  one of them {w1:.3f}s (peak {statistics.median(p1):.0f} MB, "
          f"max {max(p1):.0f})  peak ratio {peak_ratio:.2f}x (target <= 1.3x), time {ratio:.2f}x  "
          f"load {before} -> {load()}")
PY
