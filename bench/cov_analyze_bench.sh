#!/usr/bin/env bash
# `cov analyze` on an LCOV report of 10 million DA lines over 20,000 tracked files, in one of two
# shapes:
#
#   bench/cov_analyze_bench.sh [diff]
#     with a diff, beside diff-cover on the same repository, diff and report, of which 1,000
#     files changed 50 lines each on the branch under test (target: zorv at least 10x faster).
#     Both must exit with status 0 and count the same patch lines, or the script stops.
#
#   bench/cov_analyze_bench.sh file
#     `cov analyze --file` alone, beside `wc -l` of the same report, the two run in turn RUNS
#     times: the median of each and their ratio (target: analyze <= 6x wc -l). zorv's totals
#     must count every DA line of the report, or the script stops.
#
# Environment: BUILD (build directory), WORK (where the repository goes), RUNS (best of, for
# zorv with a diff, and diff-cover runs once; the pairs in file mode, default 3 and 11), LINES
# and FILES (the report's size).
set -euo pipefail
mode=${1:-diff}
case $mode in diff | file) ;; *) echo "usage: $0 [diff|file]" >&2; exit 2 ;; esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$here/build/bench}
if [ "$mode" = file ]; then runs=${RUNS:-11}; else runs=${RUNS:-3}; fi
work=${WORK:-$(mktemp -d)}
lines=${LINES:-10000000}
files=${FILES:-20000}
repo=$work/analyze-repo

fail() { echo "cov_analyze_bench: $*" >&2; exit 1; }

[ "$mode" = file ] || command -v diff-cover >/dev/null || fail "diff-cover is not installed (scripts/setup installs it)"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j3 zorv >/dev/null
zorv=$build/zorv

export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com

# The repository: every file the report names, then a branch that rewrites every tenth line of
# every twentieth file.
if [ ! -f "$repo/.bench-ready" ]; then
  rm -rf "$repo" && mkdir -p "$repo"
  git -C "$repo" init -q -b main
  python3 "$here/bench/gen_c_repo.py" base "$repo" "$lines" "$files"
  git -C "$repo" add -A && git -C "$repo" commit -q -m base
  git -C "$repo" checkout -q -b feature
  python3 "$here/bench/gen_c_repo.py" branch "$repo" "$lines" "$files" 20 "$(((files + 19) / 20))"
  git -C "$repo" commit -q -am feature
  # Packed, as a clone is: loose objects would make every git command slower than in any CI.
  git -C "$repo" gc -q
  python3 "$here/bench/gen_cov.py" lcov "$repo/lcov.info" "$lines" "$files" ""
  echo lcov.info >>"$repo/.git/info/exclude"
  echo .bench-ready >>"$repo/.git/info/exclude"
  touch "$repo/.bench-ready"
fi
cat "$repo/lcov.info" >/dev/null

# timed <name> <command...>: runs in the repository, fails loudly on a non-zero status, and
# leaves "<seconds> <peak MB>" in $work/<name>.time and the output in $work/<name>.out.
timed() {
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  if ! (cd "$repo" && /usr/bin/time -f %M -o "$work/$name.mem" "$@" >"$work/$name.out" 2>"$work/$name.err"); then
    echo "cov_analyze_bench: $name failed:" >&2
    tail -20 "$work/$name.err" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" -v m="$(cat "$work/$name.mem")" \
    'BEGIN { printf "%.3f %.1f\n", b - a, m / 1024 }' >"$work/$name.time"
}

# The report alone against a count of its lines: both read the same file from the page cache.
if [ "$mode" = file ]; then
  das=$(grep -c '^DA:' "$repo/lcov.info")
  z=() w=() peak=0
  for _ in $(seq "$runs"); do
    timed zorv "$zorv" cov analyze --file lcov.info
    read -r t m <"$work/zorv.time"
    z+=("$t")
    if awk "BEGIN{exit !($m > $peak)}"; then peak=$m; fi
    timed wc wc -l lcov.info
    read -r t _ <"$work/wc.time"
    w+=("$t")
  done
  counted=$(awk '/^Overall Coverage:/ {p=1} p && /Hits:/ {h=$2} p && /Partials:/ {q=$2}
    p && /Misses:/ {print h + q + $2; exit}' "$work/zorv.out")
  [ "$counted" = "$das" ] || fail "zorv counted $counted lines; the report has $das DA lines"
  [ "$(awk '{print $1}' "$work/wc.out")" = "$(wc -l <"$repo/lcov.info")" ] || fail "wc -l miscounted"
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  z_t=$(median "${z[@]}")
  w_t=$(median "${w[@]}")
  printf 'cov analyze --file: %d DA lines over %d files (%d bytes), %d cores\n' \
    "$das" "$files" "$(stat -c %s "$repo/lcov.info")" "$(nproc)"
  printf '  %-22s %8.3f s (median of %d), peak %.1f MB\n' "zorv cov analyze" "$z_t" "$runs" "$peak"
  printf '  %-22s %8.3f s (median of %d)\n' "wc -l" "$w_t" "$runs"
  printf '  analyze / wc -l:       %8.2f (target <= 6)\n' \
    "$(awk -v a="$z_t" -v b="$w_t" 'BEGIN { printf "%.2f", a / b }')"
  exit 0
fi

best=""
peak=0
for _ in $(seq "$runs"); do
  timed zorv "$zorv" cov analyze --file lcov.info --base main
  read -r t m <"$work/zorv.time"
  if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  if awk "BEGIN{exit !($m > $peak)}"; then peak=$m; fi
done
# A run whose diff failed only warns, and prints no patch section.
grep -q '^Patch Coverage:' "$work/zorv.out" || fail "zorv printed no patch coverage"
timed diff-cover diff-cover lcov.info --compare-branch=main --ignore-staged --ignore-unstaged \
  --json-report "$work/diff-cover.json"
read -r d_t d_m <"$work/diff-cover.time"

# Both must have counted the same changed lines.
z_counts=$(awk '/^Patch Coverage:/ {p=1} p && /Hits:/ {h=$2} p && /Misses:/ {print h, $2; exit}' \
  "$work/zorv.out")
d_counts=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(r["total_num_lines"], r["total_num_violations"])' \
  "$work/diff-cover.json")
read -r z_hits z_misses <<<"$z_counts"
read -r d_lines d_viol <<<"$d_counts"
[ "$((z_hits + z_misses))" = "$d_lines" ] && [ "$z_misses" = "$d_viol" ] ||
  fail "patch lines differ: zorv $z_hits hits, $z_misses misses; diff-cover $d_lines lines, $d_viol violations"

printf 'cov analyze with a diff: %d DA lines over %d files (%d bytes), %d changed lines covered by the report\n' \
  "$lines" "$files" "$(stat -c %s "$repo/lcov.info")" "$d_lines"
printf '  %-12s %8.2f s %8.1f MB\n' "zorv" "$best" "$peak" "diff-cover" "$d_t" "$d_m"
echo "  diff-cover / zorv: $(awk -v a="$d_t" -v b="$best" 'BEGIN { printf "%.1f", a / b }') (target >= 10)"
