#!/usr/bin/env bash
# `zorv ymr print-hashes` on a generated, committed repository of JAVA Java sources (about
# 10 KB each, of varied shape: fields, overloads, constructors, nested and anonymous classes,
# lambdas, comments) and TEXT text files, each case next to git doing what the same answer
# needs of it:
#   - warm (the cache of the run before) against the three listings zorv runs, `git ls-files
#     --others --exclude-standard`, `git ls-files --modified` and `git ls-files --stage`, in
#     parallel as zorv runs them; target at most 1.5x and 100 MB peak;
#   - with 1,000 modified and 1,000 untracked files (a fifth of each Java, touched before each
#     run so that the cache misses them) against `git status --porcelain` and
#     `git ls-files -s`; target at most 2x; beside it the wall time of the changed Java sources
#     alone, already in memory, through the whole Java strategy (bench/java_hash_run), the part
#     of the run that no listing can stand in for;
#   - cold (no cache) against `git ls-files -s` and `git hash-object --stdin-paths` over every
#     file; target at most 3.5x; the CPU seconds per MB of Java are printed too, next to the
#     floor: the same sources, already in memory, only parsed (one parser per worker) and put
#     through the whole Java strategy (bench/java_hash_run).
# zorv and its peer alternate (A B A B ...); the medians of RUNS pairs count, and the ratio is
# the median of the pairs' ratios. The median and largest peak resident size of zorv's runs
# and the load before and after each case are printed beside the figures. Every zorv run must
# succeed and print exactly what the first run of its case printed (warm and cold the same
# lines), else the script fails.
#
#   bench/ymr_hashes_bench.sh [java files] [text files]      (defaults 10000 and 40000)
#
# Environment: BUILD (build directory, default build/release), WORK (where the repository
# goes, default a new /tmp folder, reused when it holds one already), RUNS (default 7), CASES
# (default "warm changed cold").
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
java=${1:-10000}
text=${2:-40000}
build=${BUILD:-$here/build/release}
runs=${RUNS:-7}
cases=${CASES:-warm changed cold}
work=${WORK:-$(mktemp -d /tmp/ymr-hashes-bench.XXXXXX)}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_STATIC=ON \
  -DZORV_BENCH=ON >/dev/null
ninja -C "$build" zorv java_hash_run >/dev/null
zorv=$build/zorv

repo=$work/repo-$java-$text
if [ ! -d "$repo/.git" ]; then
  python3 - "$repo" "$java" "$text" <<'PY'
import os, random, sys
root, njava, ntext = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

TYPES = ["int", "long", "String", "List<String>", "Map<String, Integer>", "Optional<Item>",
         "boolean", "double"]

def body(r, i, m, depth=2):
    ind = "    " * depth
    shape = r.randrange(7)
    if shape == 0:
        return (f"{ind}int total = 0;\n{ind}for (int k = 0; k < items.size(); k++) {{\n"
                f"{ind}    if (items.get(k).weight() > {r.randrange(100)}) {{\n"
                f"{ind}        total += items.get(k).weight() * {m + 1};\n"
                f"{ind}    }} else {{\n{ind}        total -= k;\n{ind}    }}\n{ind}}}\n"
                f"{ind}return total + {i};\n")
    if shape == 1:
        return (f"{ind}return items.stream()\n{ind}        .filter(it -> it.name().startsWith(\"p{m}\"))\n"
                f"{ind}        .map(it -> it.name() + \":\" + it.weight())\n"
                f"{ind}        .collect(Collectors.toList());\n")
    if shape == 2:
        return (f"{ind}try (BufferedReader in = Files.newBufferedReader(Paths.get(\"/tmp/f{i}_{m}\"))) {{\n"
                f"{ind}    String line;\n{ind}    while ((line = in.readLine()) != null) {{\n"
                f"{ind}        index.computeIfAbsent(line, k -> new ArrayList<>()).add({m});\n"
                f"{ind}    }}\n{ind}}} catch (IOException e) {{\n"
                f"{ind}    LOG.warning(\"cannot read input {m}: \" + e.getMessage());\n"
                f"{ind}    throw new IllegalStateException(e);\n{ind}}}\n")
    if shape == 3:
        cases = "".join(f"{ind}    case {c}:\n{ind}        return \"v{c * m}\";\n" for c in range(r.randrange(2, 6)))
        return (f"{ind}switch (code % {r.randrange(3, 9)}) {{\n{cases}"
                f"{ind}    default:\n{ind}        return String.valueOf(code);\n{ind}}}\n")
    if shape == 4:
        return (f"{ind}Runnable task = new Runnable() {{\n{ind}    @Override\n"
                f"{ind}    public void run() {{\n{ind}        counter.incrementAndGet();\n"
                f"{ind}        LOG.fine(\"tick {i}.{m}\");\n{ind}    }}\n{ind}}};\n"
                f"{ind}executor.submit(task);\n")
    if shape == 5:
        return (f"{ind}// Keeps the order stable for equal weights.\n"
                f"{ind}Comparator<Item> byWeight = Comparator.comparingInt(Item::weight);\n"
                f"{ind}items.sort(byWeight.thenComparing(Item::name));\n"
                f"{ind}synchronized (this) {{\n{ind}    version += {m};\n{ind}}}\n")
    return (f"{ind}StringBuilder sb = new StringBuilder();\n"
            f"{ind}for (Map.Entry<String, List<Integer>> e : index.entrySet()) {{\n"
            f"{ind}    sb.append(e.getKey()).append('=').append(e.getValue().size()).append(';');\n"
            f"{ind}}}\n{ind}return sb.length() > {r.randrange(10, 90)} ? sb.toString() : null;\n")

def source(d, i):
    r = random.Random(i)
    out = [f"/*\n * Copyright (c) 2024 Example Corp.\n * Module m{d}, generated class {i}.\n */\n"
           f"package com.ex.m{d};\n\n"]
    for imp in ["java.io.BufferedReader", "java.io.IOException", "java.nio.file.Files",
                "java.nio.file.Paths", "java.util.*", "java.util.concurrent.ExecutorService",
                "java.util.concurrent.atomic.AtomicInteger", "java.util.logging.Logger",
                "java.util.stream.Collectors"]:
        out.append(f"import {imp};\n")
    out.append(f"\n/**\n * Holds the items of unit {i} and answers questions about them.\n"
               f" * Not safe for use by several threads without outside locking.\n */\n"
               f"@SuppressWarnings(\"unused\")\npublic class C{i} implements Comparable<C{i}> {{\n"
               f"    private static final Logger LOG = Logger.getLogger(C{i}.class.getName());\n"
               f"    private final Map<String, List<Integer>> index = new HashMap<>();\n"
               f"    private final List<Item> items = new ArrayList<>();\n"
               f"    private final AtomicInteger counter = new AtomicInteger();\n"
               f"    private ExecutorService executor;\n    private int version;\n"
               f"    private int code = {i};\n\n"
               f"    public C{i}(ExecutorService executor) {{\n        this.executor = executor;\n"
               f"        this.version = {r.randrange(1000)};\n    }}\n\n"
               f"    public C{i}() {{\n        this(null);\n    }}\n\n")
    names = ["load", "total", "render", "lookup", "refresh", "describe", "merge", "sortItems",
             "schedule", "apply", "check", "summary"]
    nmethods = r.randrange(18, 26)
    for m in range(nmethods):
        name = names[m % len(names)] + ("" if m < len(names) else str(m))
        if r.randrange(5) == 0:
            out.append(f"    /**\n     * {name.capitalize()} for unit {i}, step {m}.\n     *\n"
                       f"     * @param x the input\n     * @return the result\n     */\n")
        if r.randrange(4) == 0:
            out.append("    @Deprecated\n")
        rt = r.choice(TYPES)
        out.append(f"    public {rt} {name}(int x, {r.choice(TYPES)} arg{m}) throws Exception {{\n")
        out.append(body(r, i, m))
        if rt != "String" and "return" not in out[-1]:
            out.append("        return null;\n" if rt not in ("int", "long", "boolean", "double")
                       else ("        return false;\n" if rt == "boolean" else "        return 0;\n"))
        out.append("    }\n\n")
    out.append(f"    @Override\n    public int compareTo(C{i} other) {{\n"
               f"        return Integer.compare(code, other.code);\n    }}\n\n"
               f"    /** A weighted name. */\n    public static final class Item {{\n"
               f"        private final String name;\n        private final int weight;\n\n"
               f"        public Item(String name, int weight) {{\n"
               f"            this.name = name;\n            this.weight = weight;\n        }}\n\n"
               f"        public String name() {{\n            return name;\n        }}\n\n"
               f"        public int weight() {{\n            return weight;\n        }}\n    }}\n\n"
               f"    public interface Listener {{\n        void changed(C{i} source);\n\n"
               f"        default void closed() {{\n            LOG.info(\"closed\");\n        }}\n    }}\n\n"
               f"    enum Mode {{\n        FAST, SAFE;\n\n        int code() {{\n"
               f"            return ordinal() * {r.randrange(2, 9)};\n        }}\n    }}\n}}\n")
    return "".join(out)

for i in range(njava):
    p = os.path.join(root, f"src/main/java/com/ex/m{i % 97}/C{i}.java")
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(source(i % 97, i))
for i in range(ntext):
    p = os.path.join(root, f"docs/d{i % 101}/e{i % 7}/page_{i}.txt")
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "w") as f:
        f.write(f"page {i}\n" + "lorem ipsum dolor sit amet " * 6 + f"\nend {i}\n")
PY
  git -C "$repo" init -q
  git -C "$repo" add -A
  git -C "$repo" -c user.name=b -c user.email=b@example.com -c commit.gpgsign=false \
    commit -q -m bench
fi
git -C "$repo" clean -fdq
git -C "$repo" checkout -q -- .

home=$work/home
mkdir -p "$home"
java_bytes=$(cd "$repo" && git ls-files -z 'src/*.java' | xargs -0 cat | wc -c)
(cd "$repo" && git ls-files) | sed "s|^|$repo/|" >"$work/all.txt"

# The changed case: 200 modified and 200 new Java files among the 2,000 (fewer with fewer Java).
changed_java=$((java < 200 ? java : 200))
changed_text=$((1000 - changed_java))
make_changes() {
  (
    cd "$repo"
    # awk reads the whole listing: git must not die of a closed pipe under pipefail.
    git ls-files 'src/*.java' | awk -v n="$changed_java" 'NR <= n'
    git ls-files 'docs/*' | awk -v n="$changed_text" 'NR <= n'
  ) >"$work/modified.txt"
  while read -r f; do printf '// changed\n' >>"$repo/$f"; done <"$work/modified.txt"
  : >"$work/untracked.txt"
  local d=$repo/src/main/java/com/ex/new
  mkdir -p "$d" "$repo/new"
  for i in $(seq "$changed_java"); do
    sed "s/class C0 /class N$i /; s/C0(/N$i(/g" "$repo/src/main/java/com/ex/m0/C0.java" \
      >"$d/N$i.java"
    echo "src/main/java/com/ex/new/N$i.java" >>"$work/untracked.txt"
  done
  for i in $(seq "$changed_text"); do
    printf 'new page %s\n' "$i" >"$repo/new/p$i.txt"
    echo "new/p$i.txt" >>"$work/untracked.txt"
  done
  cat "$work/modified.txt" "$work/untracked.txt" >"$work/changed.txt"
  [ "$(wc -l <"$work/changed.txt")" -eq 2000 ] || { echo "not 2,000 changed files" >&2; exit 1; }
}

: >"$work/results"
rm -f "$work/changed-floor"
for name in $cases; do
  case $name in
    warm)
      rm -rf "$home/.ymr"
      (cd "$repo" && HOME="$home" "$zorv" ymr print-hashes >/dev/null)  # the cache to start from
      prepare=true
      peer="sh -c 'git ls-files -z --others --exclude-standard >/dev/null & git ls-files -z --modified >/dev/null & git ls-files -z --stage >/dev/null; wait'"
      ;;
    changed)
      make_changes
      rm -rf "$home/.ymr"
      (cd "$repo" && HOME="$home" "$zorv" ymr print-hashes >/dev/null)
      # Each run sees the 2,000 files with a time that the cache does not hold.
      prepare="cd '$repo' && xargs -d '\n' touch -d @\$((2000000000 + RANDOM)) <'$work/changed.txt'"
      peer="sh -c 'git status --porcelain >/dev/null; git ls-files -s >/dev/null'"
      ;;
    cold)
      prepare="rm -rf '$home/.ymr'"
      peer="sh -c 'git ls-files -s >/dev/null; git hash-object --stdin-paths <$work/all.txt >/dev/null'"
      ;;
    *) echo "unknown case $name" >&2; exit 2 ;;
  esac
  python3 - "$name" "$repo" "$home" "$zorv" "$runs" "$prepare" "$peer" "$java_bytes" \
    >>"$work/results" <<'PY'
import hashlib, os, shlex, statistics, subprocess, sys, time
name, repo, home, zorv, runs, prepare, peer, java_bytes = sys.argv[1:9]
runs, java_bytes = int(runs), int(java_bytes)

def timed(argv, env=None, out=subprocess.DEVNULL):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, cwd=repo, env=env, stdout=out, stderr=subprocess.PIPE)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        sys.exit(f"{argv[0]} failed with exit status {p.returncode}:\n{err[-2000:]}")
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss

env = {"PATH": os.environ["PATH"], "HOME": home}
outfile = os.path.join(home, "zorv.out")
digest = None
zs, ps, ratios, rss, cpu = [], [], [], [], []
load_before = open("/proc/loadavg").read().split()[:3]
for _ in range(runs):
    subprocess.run(["bash", "-c", prepare], check=True)
    with open(outfile, "wb") as f:
        z, c, m = timed([zorv, "ymr", "print-hashes"], env, f)
    d = hashlib.sha256(open(outfile, "rb").read()).hexdigest()
    if digest is None:
        digest = d
    elif d != digest:
        sys.exit(f"{name}: zorv ymr print-hashes printed another output than its first run")
    p, _, _ = timed(shlex.split(peer))
    zs.append(z); ps.append(p); ratios.append(z / p); rss.append(m / 1024); cpu.append(c)
lines = sum(1 for _ in open(outfile, "rb"))
load_after = open("/proc/loadavg").read().split()[:3]
print(name, statistics.median(zs), statistics.median(ps), statistics.median(ratios),
      statistics.median(rss), max(rss), statistics.median(cpu) / (java_bytes / 1e6), lines,
      digest, ",".join(load_before), ",".join(load_after))
PY
  if [ "$name" = changed ]; then
    grep '\.java$' "$work/changed.txt" | sed "s|^|$repo/|" >"$work/changed-java.txt"
    python3 - "$build/bench/java_hash_run" "$work/changed-java.txt" "$runs" \
      >"$work/changed-floor" <<'PY'
import statistics, subprocess, sys, time
driver, paths, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
walls = []
for _ in range(max(3, runs // 2)):
    with open(paths, "rb") as f:
        t0 = time.perf_counter()
        subprocess.run([driver, "hash"], stdin=f, stdout=subprocess.DEVNULL, check=True)
        walls.append(time.perf_counter() - t0)
print(sum(1 for _ in open(paths)), statistics.median(walls))
PY
    git -C "$repo" clean -fdq
    git -C "$repo" checkout -q -- .
  fi
done

python3 - "$work/results" "$java" "$text" "$java_bytes" <<'PY'
import os, sys
rows = {l.split()[0]: l.split()[1:] for l in open(sys.argv[1])}
java, text, java_bytes = sys.argv[2], sys.argv[3], int(sys.argv[4])
if "warm" in rows and "cold" in rows and rows["warm"][7] != rows["cold"][7]:
    sys.exit("the warm and the cold runs printed different hashes")
targets = {"warm": (1.5, "the three git ls-files listings, in parallel"),
           "changed": (2, "git status --porcelain + git ls-files -s"),
           "cold": (3.5, "git ls-files -s + git hash-object --stdin-paths of every file")}
print(f"print-hashes, {java} Java files ({java_bytes / 1e6:.1f} MB) + {text} text files; "
      "medians of paired runs")
for name in ("warm", "changed", "cold"):
    if name not in rows:
        continue
    z, p, ratio, rss, rss_max, cpu_mb, lines, _, before, after = rows[name]
    target, peer = targets[name]
    extra = f", {float(cpu_mb):.2f} CPU-s per MB of Java" if name == "cold" else ""
    print(f"  {name:8} zorv {float(z):.3f}s (peak {float(rss):.0f} MB, max {float(rss_max):.0f}"
          f"{extra}; {lines} lines)  {peer} {float(p):.3f}s  ratio {float(ratio):.2f}x "
          f"(target <= {target}x)  load {before} -> {after}")
    floor = os.path.join(os.path.dirname(sys.argv[1]), "changed-floor")
    if name == "changed" and os.path.exists(floor):
        n, wall = open(floor).read().split()
        print(f"           the {n} changed Java sources, in memory, through the Java strategy: "
              f"{float(wall):.3f}s wall")
PY
case " $cases " in
  *" cold "*)
    (cd "$repo" && git ls-files 'src/*.java') | sed "s|^|$repo/|" >"$work/java.txt"
    python3 - "$build/bench/java_hash_run" "$work/java.txt" "$java_bytes" "$runs" <<'PY'
import os, statistics, subprocess, sys
driver, paths, java_bytes, runs = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
figures = []
for mode in ("parse", "hash"):
    cpu, out = [], set()
    for _ in range(max(3, runs // 2)):
        with open(paths, "rb") as f:
            p = subprocess.Popen([driver, mode], stdin=f, stdout=subprocess.PIPE)
            text = p.stdout.read()
            p.stdout.close()
            _, status, ru = os.wait4(p.pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"java_hash_run {mode} failed")
        cpu.append(ru.ru_utime + ru.ru_stime)
        out.add(text)
    if len(out) != 1:
        sys.exit(f"java_hash_run {mode} printed different results")
    figures.append(statistics.median(cpu) / (java_bytes / 1e6))
print(f"  floor    CPU-s per MB of Java with the sources in memory: parse alone {figures[0]:.3f}, "
      f"the whole Java strategy {figures[1]:.3f}")
PY
    ;;
esac
echo "repository kept in $work"
