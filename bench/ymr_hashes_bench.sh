#!/usr/bin/env bash
# `zorv ymr print-hashes` on a generated, committed repository of JAVA Java files (about 2 KB,
# 15 methods and a constructor each) and TEXT text files, next to git doing the least that the
# same answer needs:
#   - cold (no cache) against `git ls-files -s`, `git ls-files -m -o` and `sha1sum` over the
#     Java files; target within 3x;
#   - warm (the cache of the run before) against `git ls-files -s`; target within 1.5x;
#   - with 1,000 modified and 1,000 untracked files (a fifth of each Java) against
#     `git hash-object --stdin-paths` over those paths; target within 1.5x.
# zorv and its peer alternate within each round; the best of RUNS rounds counts. The peak
# resident size of zorv's runs and the load are printed beside the figures. Every zorv run must
# succeed and print exactly the expected number of lines, else the script fails.
#
#   bench/ymr_hashes_bench.sh [java files] [text files]      (defaults 10000 and 40000)
#
# Environment: BUILD (build directory, default build/release), WORK (where the repository
# goes, default a new /tmp folder, reused when it holds one already), RUNS (default 5).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
java=${1:-10000}
text=${2:-40000}
build=${BUILD:-$here/build/release}
runs=${RUNS:-5}
work=${WORK:-$(mktemp -d /tmp/ymr-hashes-bench.XXXXXX)}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_STATIC=ON \
  -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 zorv >/dev/null
zorv=$build/zorv

repo=$work/repo-$java-$text
if [ ! -d "$repo/.git" ]; then
  python3 - "$repo" "$java" "$text" <<'PY'
import os, sys
root, njava, ntext = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def source(d, i):
    parts = [f"package com.ex.m{d};\n\nimport java.util.List;\nimport java.util.ArrayList;\n\n"
             f"public class C{i} {{\n    private int value;\n"
             f"    private final List<String> names = new ArrayList<>();\n\n"
             f"    public C{i}(int value) {{\n        this.value = value;\n"
             f"        names.add(\"c{i}\");\n    }}\n\n"]
    for m in range(15):
        parts.append(f"    public int method{m}(int x, String label) {{\n"
                     f"        int y = x * {m} + value;\n        y += label.length();\n"
                     f"        return y + {i};\n    }}\n\n")
    parts.append("}\n")
    return "".join(parts)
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
cache() { rm -rf "$home/.ymr"; }

# run_zorv <expected lines>: one timed run; its time goes to $work/t, its peak size (KB) to
# $work/rss. A failure or another count of lines ends the script.
run_zorv() {
  local t0 t1 status=0
  t0=$(date +%s.%N)
  (cd "$repo" && env -i PATH="$PATH" HOME="$home" /usr/bin/time -f %M -o "$work/rss" \
    "$zorv" ymr print-hashes >"$work/zorv.out" 2>"$work/zorv.err") || status=$?
  t1=$(date +%s.%N)
  if [ "$status" -ne 0 ]; then
    echo "zorv ymr print-hashes failed with exit status $status:" >&2
    tail -n 20 "$work/zorv.err" >&2
    exit 1
  fi
  local lines
  lines=$(wc -l <"$work/zorv.out")
  if [ "$lines" -ne "$1" ]; then
    echo "zorv ymr print-hashes printed $lines lines, not $1" >&2
    exit 1
  fi
  echo "$t0 $t1" | awk '{printf "%.4f\n", $2 - $1}' >"$work/t"
}

# run_peer <function>: one timed run of a peer, which must succeed.
run_peer() {
  local t0 t1 status=0
  t0=$(date +%s.%N)
  (cd "$repo" && "$1" >/dev/null) || status=$?
  t1=$(date +%s.%N)
  if [ "$status" -ne 0 ]; then
    echo "the peer $1 failed with exit status $status" >&2
    exit 1
  fi
  echo "$t0 $t1" | awk '{printf "%.4f\n", $2 - $1}' >"$work/t"
}

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b > a) ? b : a }'; }

peer_cold() {
  git ls-files -s
  git ls-files -m -o
  find src -name '*.java' -print0 | xargs -0 sha1sum
}
peer_warm() { git ls-files -s; }
peer_changed() { git hash-object --stdin-paths <"$work/changed.txt"; }

keys=$((java * 17 + text))

# round <name> <expected lines> <prepare> <peer>: RUNS rounds of prepare, zorv, peer.
round() {
  local name=$1 lines=$2 prepare=$3 peer=$4 z="" p="" rss=""
  for _ in $(seq "$runs"); do
    "$prepare"
    run_zorv "$lines"
    z=$(min "$z" "$(cat "$work/t")")
    rss=$(max "$rss" "$(cat "$work/rss")")
    run_peer "$peer"
    p=$(min "$p" "$(cat "$work/t")")
  done
  echo "$name $z $p $rss" >>"$work/results"
}

: >"$work/results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

round cold "$keys" cache peer_cold

run_zorv "$keys"  # the cache that the warm runs start from
nothing() { :; }
round warm "$keys" nothing peer_warm

# A fifth of each kind is Java: 200 modified and 200 new Java files among the 2,000.
changed_java=$((java < 200 ? java : 200))
changed_text=$((1000 - changed_java))
(
  cd "$repo"
  # awk reads the whole listing: git must not die of a closed pipe under pipefail.
  git ls-files 'src/*.java' | awk -v n="$changed_java" 'NR <= n'
  git ls-files 'docs/*' | awk -v n="$changed_text" 'NR <= n'
) >"$work/modified.txt"
while read -r f; do printf '// changed\n' >>"$repo/$f"; done <"$work/modified.txt"
: >"$work/untracked.txt"
for i in $(seq "$changed_java"); do
  d=$repo/src/main/java/com/ex/new
  mkdir -p "$d"
  sed "s/class C0 /class N$i /; s/C0(int/N$i(int/" "$repo/src/main/java/com/ex/m0/C0.java" \
    >"$d/N$i.java"
  echo "src/main/java/com/ex/new/N$i.java" >>"$work/untracked.txt"
done
for i in $(seq "$changed_text"); do
  mkdir -p "$repo/new"
  printf 'new page %s\n' "$i" >"$repo/new/p$i.txt"
  echo "new/p$i.txt" >>"$work/untracked.txt"
done
cat "$work/modified.txt" "$work/untracked.txt" >"$work/changed.txt"
[ "$(wc -l <"$work/changed.txt")" -eq 2000 ] || { echo "not 2,000 changed files" >&2; exit 1; }
# Each round sees the 2,000 files with a time that the cache does not hold.
stamp=2000000000
retouch() {
  stamp=$((stamp + 1))
  (cd "$repo" && xargs -d '\n' touch -d "@$stamp" <"$work/changed.txt")
}
round changed "$((keys + changed_java * 17 + changed_text))" retouch peer_changed
git -C "$repo" clean -fdq
git -C "$repo" checkout -q -- .

python3 - "$work/results" "$java" "$text" "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import sys
rows = {l.split()[0]: l.split()[1:] for l in open(sys.argv[1])}
java, text, before, after = sys.argv[2:6]
targets = {"cold": (3, "git ls-files -s, -m -o, sha1sum"), "warm": (1.5, "git ls-files -s"),
           "changed": (1.5, "git hash-object --stdin-paths")}
print(f"print-hashes, {java} Java + {text} text files (load {before} before, {after} after)")
for name in ("cold", "warm", "changed"):
    z, p, rss = rows[name]
    z, p = float(z), float(p)
    target, peer = targets[name]
    print(f"  {name:8} zorv {z:.3f}s (peak {int(rss) / 1024:.0f} MB)  {peer} {p:.3f}s  "
          f"ratio {z / p:.1f}x (target <= {target}x)")
PY
echo "repository kept in $work"
