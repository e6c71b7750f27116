#!/usr/bin/env bash
# The coverage commands' git reads on generated repositories, next to git alone:
#   - the diff lines of DIFF_FILES changed files (about 100 MB of `git diff --unified=0`
#     output at the default size, with deletions, renames, binary files, names with blanks and
#     non-ASCII names, and added lines that start with "++ ") against
#     `git diff --unified=0 base...HEAD > /dev/null`; target under 1.1x;
#   - the tracked files of a repository of PATHS paths and their suffix trie against
#     `git ls-files > /dev/null`; target under 1.1x, and the trie under 300 MB.
# zorv and git run alternately, best of RUNS each.
#
#   bench/cov_git_bench.sh [changed files] [paths]      (defaults 10000 and 500000)
#
# Environment: BUILD (build directory), WORK (where the repositories go, default a new /tmp
# folder, reused when it holds them already), RUNS (best of, default 5).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
diff_files=${1:-10000}
paths=${2:-500000}
build=${BUILD:-$here/build/cov-git-bench}
runs=${RUNS:-5}
work=${WORK:-$(mktemp -d /tmp/cov-git-bench.XXXXXX)}

fail() { echo "cov_git_bench: $*" >&2; exit 1; }

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 cov_git_run >/dev/null
driver=$build/bench/cov_git_run

# Both sides read the same git configuration: none but the repository's own.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null

# The diff repository: a base commit and a head commit written by fast-import (no work tree).
# Of every hundred files one is deleted, one binary and one renamed with a line changed; one in
# twenty is new; the rest change every second of their 200 lines.
diff_repo=$work/diff-$diff_files
if [ ! -s "$diff_repo/expected" ]; then
  rm -rf "$diff_repo" && git init -q -b main "$diff_repo"
  python3 - "$diff_files" "$diff_repo/expected" <<'PY' | git -C "$diff_repo" fast-import --quiet
import sys
n, expected_path = int(sys.argv[1]), sys.argv[2]
out = sys.stdout.buffer

def name(i):
    if i % 50 == 3:
        return f"src/dir x/file {i}.c"
    if i % 50 == 4:
        return f"src/caf\u00e9/n\u00e4me{i}.c"
    return f"src/mod{i % 97}/pkg{i % 7}/file{i}.c"

def text(i, changed=()):
    lines = []
    for l in range(1, 201):
        if l in changed:
            head = "++ " if l % 20 == 0 else ""
            lines.append(f"{head}line {l} of file {i}, rewritten\n")
        else:
            lines.append(f"line {l} of file {i}, as it was\n")
    return "".join(lines).encode()

def binary(i, v):
    return bytes([0, v, 1, 2]) * 64 + str(i).encode()

def commit(ref, mark, message, parent, files):
    out.write(f"commit refs/heads/{ref}\nmark :{mark}\n".encode())
    out.write(f"committer b <b@example.com> 0 +0000\ndata {len(message)}\n{message}\n".encode())
    if parent:
        out.write(f"from :{parent}\n".encode())
    for op in files:
        if op[0] == "D":
            out.write(f"D {op[1]}\n".encode())
        else:
            data = op[2]
            out.write(f"M 100644 inline {op[1]}\ndata {len(data)}\n".encode() + data + b"\n")

base, head = [], []
files = set()
lines = 0
every_second = set(range(2, 201, 2))
for i in range(n):
    p = name(i)
    kind = i % 100
    if kind == 0:
        base.append(("M", p, text(i)))
        head.append(("D", p))
        files.add("/dev/null")
    elif kind == 1:
        base.append(("M", p + ".bin", binary(i, 1)))
        head.append(("M", p + ".bin", binary(i, 2)))
    elif kind == 2:
        base.append(("M", p, text(i)))
        head.append(("D", p))
        head.append(("M", p + ".moved", text(i, {100})))
        files.add(p + ".moved")
        lines += 1
    elif i % 20 == 5:
        head.append(("M", p, text(i)))
        files.add(p)
        lines += 200
    else:
        base.append(("M", p, text(i)))
        head.append(("M", p, text(i, every_second)))
        files.add(p)
        lines += 100
commit("main", 1, "base", None, base)
commit("feature", 2, "head", 1, head)
open(expected_path, "w").write(f"{len(files)} files {lines} lines\n")
PY
  git -C "$diff_repo" symbolic-ref HEAD refs/heads/feature
fi

# The files repository: an index of distinct paths at several depths, some sharing their base
# names, some with blanks; ls-files reads the index only, so no work tree is written.
files_repo=$work/files-$paths
if [ ! -s "$files_repo/expected" ]; then
  rm -rf "$files_repo" && git init -q -b main "$files_repo"
  blob=$(git -C "$files_repo" hash-object -w --stdin </dev/null)
  python3 - "$paths" "$blob" "$files_repo/sample" <<'PY' | git -C "$files_repo" update-index --add --index-info
import sys
n, blob, sample_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
kinds = ["services/svc{a}/src/main/java/com/acme/svc{a}/pkg{b}/Class{i}.java",
         "services/svc{a}/src/test/java/com/acme/svc{a}/pkg{b}/Class{i}Test.java",
         "web/app{a}/components/c{b}/Comp{i}/index.tsx",
         "py/pkg{a}/mod{b}/m{i}/__init__.py",
         "docs/section {a}/page {i}.md",
         "go/cmd{a}/internal/x{b}/file_{i}.go",
         "m{a}/p{i}/pom.xml",
         "assets/img{b}/icon{i}.png"]
out, sample = sys.stdout, open(sample_path, "w")
for i in range(n):
    path = kinds[i % len(kinds)].format(a=i % 61, b=i % 17, i=i)
    out.write(f"100644 {blob}\t{path}\n")
    if i % 997 == 0:
        sample.write(path + "\n")
PY
  echo "$paths files $(( (paths + 996) / 997 )) resolved" >"$files_repo/expected"
fi

# shellcheck source=lib.sh
source "$here/bench/lib.sh"

git_diff() { git -C "$diff_repo" diff --unified=0 main...HEAD >/dev/null; }
git_ls_files() { git -C "$files_repo" ls-files >/dev/null; }
# The driver's answer must match the generator's counts, or its time means nothing.
checked() {
  local want=$1 out
  shift
  out=$("$@") || fail "$* failed"
  [[ $out == "$want"* ]] || fail "$* answered \"$out\", expected \"$want ...\""
}
diff_want=$(cat "$diff_repo/expected")
files_want=$(cat "$files_repo/expected")
zorv_diff() { checked "$diff_want" "$driver" diff "$diff_repo" main; }
zorv_files() { checked "$files_want" "$driver" files "$files_repo" "$files_repo/sample"; }

zorv_diff
zorv_files
diff_bytes=$(git -C "$diff_repo" diff --unified=0 main...HEAD | wc -c)
read -r trie_bytes peak_bytes < <("$driver" files "$files_repo" "$files_repo/sample" | awk '{print $5, $8}')

read -r zd gd < <(best_of_pair zorv_diff git_diff)
read -r zf gf < <(best_of_pair zorv_files git_ls_files)
python3 - "$diff_files" "$diff_bytes" "$zd" "$gd" "$paths" "$zf" "$gf" "$trie_bytes" "$peak_bytes" <<'PY'
import sys
df, db, zd, gd, paths, zf, gf, tb, pk = sys.argv[1:]
db, zd, gd, zf, gf, tb, pk = int(db), float(zd), float(gd), float(zf), float(gf), int(tb), int(pk)
print(f"diff lines, {df} files ({db / 1e6:.0f} MB): zorv {zd:.3f}s  git diff {gd:.3f}s  "
      f"ratio {zd / gd:.2f}x (target < 1.1x)")
print(f"tracked files + trie, {paths} paths: zorv {zf:.3f}s  git ls-files {gf:.3f}s  "
      f"ratio {zf / gf:.2f}x (target < 1.1x)")
print(f"trie {tb / 1e6:.0f} MB (target < 300 MB), the driver's peak resident size {pk / 1e6:.0f} MB")
PY
echo "load: $(uptime | sed 's/.*load average/load average/')"
echo "repositories kept in $work"
