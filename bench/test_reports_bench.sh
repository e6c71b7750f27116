#!/usr/bin/env bash
# `zorv test-reports upload` of a generated report on the direct road, against a local
# service that takes the POST, answers 204 and counts the records it got, next to
# `xmllint --stream --noout` on the same file: wall times, their ratio (target at most 1.5x)
# and zorv's peak memory per report byte (target at most 1.0).
#
#   bench/test_reports_bench.sh [size in MB] [shape]   (default 500 small)
#
# Shapes as bench/gen_junit.py writes them: small (2,900 cases per MB), large (100 per MB) or
# mixed (1,000 per MB). Environment: ZORV (the binary; default the release build), WORK (where
# the report goes), RUNS (rounds). Fails loudly when zorv fails or the service did not receive
# every record.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mb=${1:-500}
shape=${2:-small}
zorv=${ZORV:-$here/build/release/zorv}
work=${WORK:-$(mktemp -d)}
report=$work/junit-${shape}-${size_mb}mb.xml
[ -x "$zorv" ] || { echo "build the release binary first: scripts/run --version" >&2; exit 1; }
command -v xmllint >/dev/null || apt-get install -y libxml2-utils >/dev/null
[ -s "$report" ] && [ -s "$report.cases" ] ||
  python3 "$here/bench/gen_junit.py" "$report" "$size_mb" "$shape" >"$report.cases"
cat "$report" >/dev/null
bytes=$(stat -c %s "$report")
read -r expected _ <"$report.cases"  # the named test cases gen_junit.py wrote

# The stand-in service, in a folder of this run alone (a port file left by an earlier run must
# never be read), discarding each body as it comes and counting its records.
run=$(mktemp -d "$work/run.XXXXXX")
python3 "$here/bench/discard_sink.py" "$run/port" "$run/received" &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$run/port" ] && break; sleep 0.1; done
[ -s "$run/port" ] || { echo "the stand-in service did not start" >&2; exit 1; }
port=$(cat "$run/port")

# measure <name> <command...>: wall seconds and peak KB into $t and $kb; fails with the
# command's output when it fails.
measure() {
  local name=$1
  shift
  if ! /usr/bin/time -o "$run/time" -f '%e %M' "$@" >"$run/out" 2>&1; then
    echo "$name failed:" >&2
    tail -n 20 "$run/out" >&2
    exit 1
  fi
  read -r t kb <"$run/time"
}
# The contenders take turns, RUNS rounds (default 3): the best time of each, zorv's highest
# peak. Every round of zorv must deliver one request with every record.
runs=${RUNS:-3}
x_s= z_s= z_kb=0
for round in $(seq "$runs"); do
  measure xmllint xmllint --stream --noout "$report"
  if [ -z "$x_s" ] || awk "BEGIN{exit !($t < $x_s)}"; then x_s=$t; fi
  rm -f "$run/received"
  measure zorv env -i PATH=/usr/bin:/bin HOME="$work" \
    KORVANE_INFRA=VM KORVANE_QVD_SERVICE_ENDPOINT="http://127.0.0.1:$port" \
    KORVANE_QVD_SERVICE_TOKEN="$(printf token | base64)" KORVANE_ACCOUNT_ID=a KORVANE_ORG_ID=o \
    KORVANE_PROJECT_ID=p KORVANE_PIPELINE_ID=pl KORVANE_BUILD_ID=b KORVANE_STAGE_ID=s \
    KORVANE_STEP_ID=st CI_REPO_LINK=https://git.example/r CI_COMMIT_SHA=abc \
    "$zorv" test-reports upload "$report"
  if [ -z "$z_s" ] || awk "BEGIN{exit !($t < $z_s)}"; then z_s=$t; fi
  if [ "$kb" -gt "$z_kb" ]; then z_kb=$kb; fi
  for _ in $(seq 100); do [ -s "$run/received" ] && break; sleep 0.1; done
  got=$(cat "$run/received" 2>/dev/null || true)
  if [ "$got" != "$expected" ]; then
    echo "round $round: the service received ${got:-no request} instead of one request of" \
      "$expected records" >&2
    exit 1
  fi
done
printf '%-34s %8s s\n' "xmllint --stream --noout" "$x_s"
printf '%-34s %8s s %8s MB  (%s records)\n' "zorv test-reports upload (direct)" "$z_s" \
  "$((z_kb / 1024))" "$got"
python3 - "$x_s" "$z_s" "$z_kb" "$bytes" <<'PY'
import sys
x, z, kb, size = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"ratio {z / max(x, 1e-9):.2f}x xmllint --stream (target <= 1.5x); "
      f"peak {kb * 1024 / size:.2f} bytes per report byte (target <= 1.0)")
PY
