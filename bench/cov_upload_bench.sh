#!/usr/bin/env bash
# `cov upload` to a loopback stand-in of the coverage service, in one of two shapes:
#
#   bench/cov_upload_bench.sh [many]
#     many reports in one run, beside the same reports uploaded one at a time, in the same run:
#     the wall time of one upload of REPORTS reports of LINES lines each, against the sum of the
#     wall times of uploading each report alone (target: within 1.2x of that sum divided by the
#     cores); the peak memory of the one upload (target: under 1 GB); the git processes each way.
#
#   bench/cov_upload_bench.sh diff
#     one LCOV report of DIFF_LINES lines (default 10 million) over DIFF_TOTAL tracked files
#     (default 20,000), of which DIFF_FILES (default 500) changed on the branch, uploaded with
#     --base main, beside `git diff --unified=0 main...HEAD > /dev/null` on the same repository,
#     the two run in turn RUNS times (default 5); the median of each and their ratio (target:
#     upload <= 1.1x the diff), the upload's peak memory and its git processes.
#
#   bench/cov_upload_bench.sh floors
#     the parts of that upload measured alone on the same report, the median of RUNS runs each:
#     `wc -l`, the report's lines counted on every core (reading its bytes once, read into memory
#     or mapped), the LCOV parse
#     alone, the Parquet encoding of columns already parsed, the upload without --base (no git),
#     and `git diff --unified=0 main...HEAD`: the floors under the diff upload's figure.
#
# Every run's exit status and what the stand-in received are checked; any miss fails loudly.
# Environment: BUILD (build directory), WORK (where the inputs go), REPORTS (default 200),
# LINES (default 50000), and the DIFF_* and RUNS settings above.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-$here/build/bench}
work=${WORK:-$(mktemp -d)}
mode=${1:-many}
reports=${REPORTS:-200}
lines=${LINES:-50000}
cores=$(nproc)

fail() { echo "cov_upload_bench: $*" >&2; exit 1; }
# A command that fails under `set -e` would end the script without a word.
trap 'echo "cov_upload_bench: failed at line $LINENO: $BASH_COMMAND" >&2' ERR

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j3 zorv cov_sink cov_write >/dev/null
zorv=$build/zorv

# A repository whose tracked files the reports name, with a change on a feature branch.
repo=$work/repo
if [ "$mode" = many ] && [ ! -d "$repo/.git" ]; then
  mkdir -p "$repo"
  git -C "$repo" init -q -b main
  git -C "$repo" remote add origin https://github.com/acme/widgets.git
  for n in $(seq 0 49); do
    f=$repo/src/module$((n % 113))/pkg$((n % 7))/file$n.c
    mkdir -p "$(dirname "$f")"
    seq 1 $((lines / 50)) >"$f"
  done
  git -C "$repo" add -A
  git -C "$repo" -c user.name=b -c user.email=b@example.com commit -q -m base
  git -C "$repo" checkout -q -b feature
  for n in $(seq 0 9); do sed -i '5,40s/$/ changed/' "$repo/src/module$n/pkg$((n % 7))/file$n.c"; done
  git -C "$repo" -c user.name=b -c user.email=b@example.com commit -q -am change
  python3 "$here/bench/gen_cov.py" lcov "$work/one.info" "$lines" 50
  for i in $(seq 1 "$reports"); do
    mkdir -p "$repo/reports/r$i"
    cp "$work/one.info" "$repo/reports/r$i/lcov.info"
  done
fi

# A git on PATH that counts its runs, then runs the real one.
mkdir -p "$work/bin"
cat >"$work/bin/git" <<SH
#!/bin/sh
echo x >> "$work/git-runs"
exec $(command -v git) "\$@"
SH
chmod +x "$work/bin/git"

# The port of an earlier run in the same WORK would send every request to a closed port.
rm -f "$work/port"
"$build/bench/cov_sink" "$work/port" &
sink=$!
trap 'kill $sink 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
endpoint=http://127.0.0.1:$port

# upload [--timed] <flags...>: one run of the command in the repository; --timed records its
# wall time and peak memory in $work/time.txt.
upload() {
  local timer=()
  if [ "$1" = --timed ]; then timer=(/usr/bin/time -v -o "$work/time.txt"); shift; fi
  (cd "$repo" && "${timer[@]}" env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" \
    KORVANE_COVERAGE_SERVICE_ENDPOINT="$endpoint" KORVANE_COVERAGE_SERVICE_TOKEN=a2V5 \
    "$zorv" cov upload --account A1 --execution E1 --base main "$@")
}
stats() { curl -s "$endpoint/stats"; }
expect_stats() {
  local want="presigned=$1 stored=$1 parquet=$1"
  local got; got=$(stats)
  [[ "$got" == "$want "* && "$got" == *" completed=$1 bad=0" ]] || fail "the stand-in received: $got (wanted $1 of each)"
}

# The floors: each part of the diff upload alone, on the report that diff_bench made.
floors_bench() {
  local drepo=$work/diff-repo runs=${RUNS:-5} probe=$build/bench/cov_write
  [ -f "$drepo/.bench-ready" ] || fail "no $drepo: run the diff mode first"
  local report=$drepo/lcov.info
  cat "$report" >/dev/null
  # timed <label> <command...>: the median wall time of RUNS runs.
  timed() {
    local label=$1 t0 t1 all=()
    shift
    for _ in $(seq "$runs"); do
      t0=$(date +%s.%N)
      "$@" >/dev/null 2>"$work/err.txt" || fail "$label failed: $(tail -3 "$work/err.txt")"
      t1=$(date +%s.%N)
      all+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
    done
    printf '  %-34s %8.3f s (median of %d)\n' "$label:" \
      "$(printf '%s\n' "${all[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" "$runs"
  }
  # inside <label> <command...>: the median of the seconds the probe says its work took.
  inside() {
    local label=$1 all=()
    shift
    for _ in $(seq "$runs"); do
      "$@" >"$work/probe.txt" 2>"$work/err.txt" || fail "$label failed: $(tail -3 "$work/err.txt")"
      all+=("$(sed -n 's/.* in \([0-9.]*\) s$/\1/p' "$work/probe.txt")")
    done
    printf '  %-34s %8.3f s (median of %d, in the process)\n' "$label:" \
      "$(printf '%s\n' "${all[@]}" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" "$runs"
  }
  no_git() {
    (cd "$drepo" && env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" \
      KORVANE_COVERAGE_SERVICE_ENDPOINT="$endpoint" KORVANE_COVERAGE_SERVICE_TOKEN=a2V5 \
      "$zorv" cov upload --account A1 --execution E1 --provider github --owner acme \
      --identifier widgets --commit "$(git -C "$drepo" rev-parse HEAD)" --branch feature \
      --file lcov.info)
  }
  printf 'the parts of the diff upload of %s, %d cores\n' "$report" "$cores"
  timed "wc -l" wc -l "$report"
  timed "lines counted on every core" "$probe" count "$report"
  inside "  the count itself" "$probe" count "$report"
  inside "  the count, the report mapped" "$probe" count-mapped "$report"
  timed "LCOV parse alone" "$probe" parse "$report"
  inside "  the parse itself" "$probe" parse "$report"
  inside "encode of parsed columns" "$probe" columns "$report" "$work/columns.parquet"
  timed "upload without --base (no git)" no_git
  timed "git diff --unified=0 main...HEAD" git -C "$drepo" diff --unified=0 main...HEAD
}

# The one large report against its own diff.
diff_bench() {
  local lines=${DIFF_LINES:-10000000} total=${DIFF_TOTAL:-20000} changed=${DIFF_FILES:-500}
  local runs=${RUNS:-5} drepo=$work/diff-repo
  if [ ! -f "$drepo/.bench-ready" ]; then
    rm -rf "$drepo" && mkdir -p "$drepo"
    git -C "$drepo" init -q -b main
    git -C "$drepo" remote add origin https://github.com/acme/widgets.git
    python3 "$here/bench/gen_c_repo.py" base "$drepo" "$lines" "$total"
    git -C "$drepo" add -A
    git -C "$drepo" -c user.name=b -c user.email=b@example.com commit -q -m base
    git -C "$drepo" checkout -q -b feature
    python3 "$here/bench/gen_c_repo.py" branch "$drepo" "$lines" "$total" \
      "$((total / changed > 0 ? total / changed : 1))" "$changed"
    git -C "$drepo" -c user.name=b -c user.email=b@example.com commit -q -am change
    # Packed, as a clone is: loose objects would make every git command slower than in any CI.
    git -C "$drepo" gc -q
    python3 "$here/bench/gen_cov.py" lcov "$drepo/lcov.info" "$lines" "$total" ""
    printf 'lcov.info\n.bench-ready\n' >>"$drepo/.git/info/exclude"
    touch "$drepo/.bench-ready"
  fi
  cat "$drepo/lcov.info" >/dev/null
  local diff_files
  diff_files=$(git -C "$drepo" diff --name-only main...HEAD | wc -l)

  local up=() gd=() m=0 t0 t1 t
  for _ in $(seq "$runs"); do
    curl -s "$endpoint/reset" >/dev/null
    : >"$work/git-runs"
    t0=$(date +%s.%N)
    (cd "$drepo" && /usr/bin/time -f %M -o "$work/mem.txt" env -i PATH="$work/bin:/usr/bin:/bin" \
      HOME="$work" KORVANE_COVERAGE_SERVICE_ENDPOINT="$endpoint" \
      KORVANE_COVERAGE_SERVICE_TOKEN=a2V5 "$zorv" cov upload --account A1 --execution E1 \
      --base main --file lcov.info >"$work/out.txt" 2>"$work/err.txt") ||
      fail "the upload failed: $(tail -3 "$work/err.txt")"
    t1=$(date +%s.%N)
    expect_stats 1
    up+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
    t=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/mem.txt")
    if awk "BEGIN{exit !($t > $m)}"; then m=$t; fi
    t0=$(date +%s.%N)
    git -C "$drepo" diff --unified=0 main...HEAD >/dev/null
    t1=$(date +%s.%N)
    gd+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  local u_t g_t
  u_t=$(median "${up[@]}")
  g_t=$(median "${gd[@]}")
  printf 'cov upload of one LCOV report of %d lines over %d files, %d files changed, %d cores\n' \
    "$lines" "$total" "$diff_files" "$cores"
  printf '  cov upload --base main:        %8.3f s (median of %d), peak %.1f MB, %d git processes\n' \
    "$u_t" "$runs" "$m" "$(wc -l <"$work/git-runs")"
  printf '  git diff --unified=0 main...:  %8.3f s (median of %d)\n' "$g_t" "$runs"
  printf '  upload / diff:                 %8.2f (target <= 1.1)\n' \
    "$(awk -v a="$u_t" -v b="$g_t" 'BEGIN { printf "%.2f", a / b }')"
}

case $mode in
  many) ;;
  diff) diff_bench; exit 0 ;;
  floors) floors_bench; exit 0 ;;
  *) echo "usage: $0 [many|diff|floors]" >&2; exit 2 ;;
esac

files=()
for i in $(seq 1 "$reports"); do files+=(--file "reports/r$i/lcov.info"); done

# All reports in one run.
curl -s "$endpoint/reset" >/dev/null
: >"$work/git-runs"
upload --timed "${files[@]}" >"$work/out.txt" 2>"$work/err.txt" \
  || fail "the upload of $reports reports failed: $(tail -3 "$work/err.txt")"
expect_stats "$reports"
all_t=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")
all_m=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$work/time.txt")
all_git=$(wc -l <"$work/git-runs")
bytes=$(stats | sed 's/.*bytes=\([0-9]*\).*/\1/')

# The same reports one at a time.
curl -s "$endpoint/reset" >/dev/null
: >"$work/git-runs"
seq_t=0
for i in $(seq 1 "$reports"); do
  t0=$(date +%s.%N)
  upload --file "reports/r$i/lcov.info" >/dev/null 2>"$work/err.txt" || fail "report $i alone failed: $(tail -3 "$work/err.txt")"
  t1=$(date +%s.%N)
  seq_t=$(awk -v s="$seq_t" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", s + b - a }')
done
expect_stats "$reports"
seq_git=$(wc -l <"$work/git-runs")

target=$(awk -v s="$seq_t" -v c="$cores" 'BEGIN { printf "%.2f", 1.2 * s / c }')
printf '%d LCOV reports of %d lines, %d Parquet bytes sent, %d cores\n' "$reports" "$lines" "$bytes" "$cores"
printf '  one upload of all:      %8.2f s, peak %.1f MB, %d git processes\n' "$all_t" "$all_m" "$all_git"
printf '  each alone, summed:     %8.2f s, %d git processes\n' "$seq_t" "$seq_git"
printf '  all / (sum / cores):    %8.2f (target <= 1.2, i.e. all <= %s s); memory target < 1024 MB\n' \
  "$(awk -v a="$all_t" -v s="$seq_t" -v c="$cores" 'BEGIN { printf "%.2f", a / (s / c) }')" "$target"
