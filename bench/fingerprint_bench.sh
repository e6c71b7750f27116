#!/usr/bin/env bash
# The workspace fingerprint and test discovery on generated trees, next to their peers:
#   - fingerprint (git ls-tree, checksum map, sentinel, checksum file) of a repository with
#     FILES committed files (each path distinct) against `git ls-tree -r HEAD .` alone, its
#     output read through a pipe as zorv reads it; target at most 1.6x;
#   - discovery with the 16 default globs over a tree of TREE files against `find` with the
#     same name tests; target at most 2x.
#
#   bench/fingerprint_bench.sh [files] [tree files]      (defaults 100000 and 200000)
#
# Environment: BUILD (build directory), WORK (where the trees go, default a new /tmp folder,
# reused when it holds them already), RUNS (best of, default 3).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
files=${1:-100000}
tree_files=${2:-200000}
build=${BUILD:-$here/build/fingerprint-bench}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d /tmp/fingerprint-bench.XXXXXX)}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 fingerprint_run >/dev/null
driver=$build/bench/fingerprint_run

repo=$work/repo-unique-$files
if [ ! -d "$repo/.git" ]; then
  python3 - "$repo" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
kinds = ["src/main/java/com/ex/m{d}/C{i}.java", "src/test/java/com/ex/m{d}/C{i}Test.java",
         "py/pkg{d}/mod_{i}.py", "py/pkg{d}/test_{i}.py", "docs/d{d}/page {i}.md",
         "conf/c{d}/app{i}.yaml", "web/w{d}/comp{i}.tsx", "m{d}/p{i}/pom.xml"]
for i in range(n):
    p = os.path.join(root, kinds[i % len(kinds)].format(d=i % 97, i=i))
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "a") as f:
        f.write(f"content {i}\n")
PY
  git -C "$repo" init -q
  git -C "$repo" add -A
  git -C "$repo" -c user.name=b -c user.email=b@example.com -c commit.gpgsign=false \
    commit -q -m bench
fi

tree=$work/tree-$tree_files
if [ ! -d "$tree" ]; then
  python3 - "$tree" "$tree_files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
kinds = ["a{d}/b{e}/x{i}_test.py", "a{d}/b{e}/test_{i}.py", "a{d}/spec/m{e}/s{i}_spec.rb",
         "a{d}/src/F{i}Test.java", "a{d}/src/F{i}.java", "a{d}/build/g{i}_test.py",
         "a{d}/node_modules/p{e}/i{i}.js", "a{d}/b{e}/K{i}Tests.kt", "a{d}/b{e}/readme{i}.md",
         "a{d}/b{e}/S{i}Suite.scala"]
for i in range(n):
    p = os.path.join(root, kinds[i % len(kinds)].format(d=i % 50, e=i % 13, i=i))
    os.makedirs(os.path.dirname(p), exist_ok=True)
    open(p, "w").close()
PY
fi

# shellcheck source=lib.sh
source "$here/bench/lib.sh"

data=$work/qvd_data
fingerprint() { rm -rf "$data"; "$driver" fingerprint "$repo" "$data"; }
git_ls_tree() { git -C "$repo" ls-tree -r HEAD . | cat; }
find_tests() {
  find "$tree" \( -name '*_test.py' -o -name 'test_*.py' -o -path '*/spec/*_spec.rb' \
    -o -name '*Test.java' -o -name '*Tests.java' -o -name '*Test.groovy' -o -name '*Tests.groovy' \
    -o -name '*Spec.groovy' -o -name '*Test.scala' -o -name '*Tests.scala' -o -name '*Spec.scala' \
    -o -name '*Suite.scala' -o -name '*Test.kt' -o -name '*Tests.kt' -o -name '*Test.cs' \
    -o -name '*Tests.cs' \) -print
}
discover() { "$driver" discover "$tree"; }

# The counts first: the repository holds every file, and the fingerprint maps each one (and the
# sentinel); a benchmark of anything else would mean nothing.
listed=$(git -C "$repo" ls-tree -r HEAD . | wc -l)
[ "$listed" -eq "$files" ] || { echo "the repository lists $listed files, not $files" >&2; exit 1; }
mapped=$(fingerprint)
[ "$mapped" = "$((files + 1)) entries" ] || { echo "the fingerprint gave \"$mapped\"" >&2; exit 1; }
found=$(discover)
[ "$found" != "0 test files" ] || { echo "discovery found no test files" >&2; exit 1; }

# Each contender beside its peer, taking turns, one run each per round: the best of $runs.
rounds=$runs runs=1
fp= ls= dz= fd=
least() { python3 -c "import sys; print(min(float(a) for a in sys.argv[1:] if a))" "$@"; }
for _ in $(seq "$rounds"); do
  fp=$(least "$(best_of fingerprint)" "$fp")
  ls=$(least "$(best_of git_ls_tree)" "$ls")
  dz=$(least "$(best_of discover)" "$dz")
  fd=$(least "$(best_of find_tests)" "$fd")
done
python3 - "$files" "$fp" "$ls" "$tree_files" "$dz" "$fd" <<'PY'
import sys
files, fp, ls, tree, dz, fd = sys.argv[1], *map(float, sys.argv[2:4]), sys.argv[4], *map(float, sys.argv[5:7])
print(f"fingerprint, {files} files: zorv {fp:.3f}s  git ls-tree {ls:.3f}s  ratio {fp/ls:.2f}x (target <= 1.6x)")
print(f"discovery, {tree} files:   zorv {dz:.3f}s  find {fd:.3f}s  ratio {dz/fd:.2f}x (target <= 2x)")
PY
echo "trees kept in $work"
