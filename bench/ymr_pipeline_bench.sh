#!/usr/bin/env bash
# One pipeline run of `zorv ymr` on the direct road against a stand-in test-selection service on
# the loopback interface: CONNS agent connections post results for TESTS tests in batches of 2
# in a repository of KEYS symbol hashes, so every results request carries the whole map. Its
# wall time (and peak memory) is set beside wrk sending the same number of POSTs with the same
# bodies (the batch requests and a results body the service got from zorv) straight to the same
# stand-in. Target: within 2x of wrk.
#
#   bench/ymr_pipeline_bench.sh [tests] [conns] [keys]      (defaults 10000 64 200000)
#
# Environment: BUILD (build directory), RUNS (best of, default 3), WORK (scratch directory).
# Fails when a run fails or the stand-in received another number of requests than it should.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
tests=${1:-10000}
conns=${2:-64}
keys=${3:-200000}
build=${BUILD:-$here/build/release}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d /tmp/ymr-pipeline-bench.XXXXXX)}

"$here/scripts/setup" --bench
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_STATIC=ON -DZORV_BENCH=ON \
  >/dev/null
ninja -C "$build" -j4 zorv ymr_pipeline_run >/dev/null
zorv=$build/zorv
driver=$build/bench/ymr_pipeline_run

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A repository of Java sources: per file one key for the rest of the file and one per method.
repo=$work/repo
per_file=200
files=$((keys / per_file))
if [ ! -d "$repo/.git" ]; then
  mkdir -p "$repo/src"
  python3 - "$repo/src" "$files" "$per_file" <<'PY'
import sys
root, files, per_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for f in range(files):
    methods = "\n".join(f"  int m{m}(int x) {{ return x + {m * 7 + f}; }}" for m in range(per_file - 1))
    with open(f"{root}/C{f}.java", "w") as out:
        out.write(f"package bench;\n\nclass C{f} {{\n{methods}\n}}\n")
PY
  git -C "$repo" init -q -b main
  git -C "$repo" add -A
  git -C "$repo" -c user.email=bench@example.com -c user.name=bench commit -q -m sources
fi
mkdir -p "$work/home"
# The first hashing fills the hash cache; the timed runs read it as a step on a kept machine does.
got_keys=$(cd "$repo" && HOME=$work/home "$zorv" ymr print-hashes | wc -l)
[ "$got_keys" -eq "$keys" ] || { echo "the repository has $got_keys keys, not $keys" >&2; exit 1; }

# The stand-in service.
rm -f "$work/port"
"$driver" service "$work/port" "$tests" "$work/results.json" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "the stand-in service did not start" >&2; exit 1; }
port=$(cat "$work/port")
service=http://127.0.0.1:$port

batches=$(((tests + 1) / 2 + conns))  # every connection's last batch request gets the end mark
results=$(((tests + 1) / 2))
stats() { curl -sS --fail "$service/stats"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

run_zorv() {  # one pipeline run; prints "<seconds> <peak MB>" after checking what the service got
  curl -sS --fail -o /dev/null "$service/reset"
  if ! (cd "$repo" && env -i HOME="$work/home" PATH=/usr/bin:/bin PWD="$repo" \
    KORVANE_INFRA=VM KORVANE_QVD_SERVICE_ENDPOINT="$service" KORVANE_QVD_SERVICE_TOKEN=dG9r \
    KORVANE_ACCOUNT_ID=acc KORVANE_ORG_ID=org KORVANE_PROJECT_ID=proj KORVANE_PIPELINE_ID=pipe \
    KORVANE_BUILD_ID=1 KORVANE_STAGE_ID=stage KORVANE_STEP_ID=step KORVANE_EXECUTION_ID=exec \
    CI_REPO_LINK=https://git.example/bench \
    /usr/bin/time -v "$zorv" ymr --setup-agents=false --disable-agents --disable-report-collection \
    -- "$driver" agents "$tests" "$conns" >"$work/zorv.out" 2>"$work/zorv.err"); then
    echo "zorv ymr failed:" >&2
    tail -n 30 "$work/zorv.out" "$work/zorv.err" >&2
    exit 1
  fi
  local s
  s=$(stats)
  if [ "$(field batches "$s")" -ne "$batches" ] || [ "$(field results "$s")" -ne "$results" ] ||
    [ "$(field tests "$s")" -ne "$tests" ] || [ "$(field savings "$s")" -ne 1 ] ||
    [ "$(field other "$s")" -ne 0 ]; then
    echo "the stand-in received $s; wanted batches=$batches results=$results tests=$tests savings=1" >&2
    exit 1
  fi
  awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); t=0; for(i=1;i<=n;i++) t=t*60+p[i]}
    /Maximum resident set size/ {m=$2/1024} END {printf "%.3f %.1f\n", t, m}' "$work/zorv.err"
}

# wrk: the same requests, half batch requests and half results with the body zorv sent, each
# thread stopping once its share has been answered (so the stand-in gets exactly as many).
threads=$(($(nproc) < 4 ? $(nproc) : 4))
conns_wrk=$((conns / threads * threads))
cat >"$work/posts.lua" <<LUA
local total = $((batches + results))
local body = io.open("$work/results.json", "rb"):read("*a")
local batch_req, results_req
local quota, answered, sent = 0, 0, 0
local counter = 0
function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end
function init(args)
  batch_req = wrk.format("POST", "/v3/tests/new-batch", {["Content-Type"] = "application/json"}, "{}")
  results_req = wrk.format("POST", "/v3/tests/results", {["Content-Type"] = "application/json"}, body)
  quota = math.floor(total / $threads)
  if id < total % $threads then quota = quota + 1 end
end
function request()
  sent = sent + 1
  if sent % 2 == 0 then return results_req end
  return batch_req
end
function response(status, headers, body)
  answered = answered + 1
  if answered >= quota then wrk.thread:stop() end
end
done = function(summary, latency, requests)
  io.write(string.format("seconds=%.4f requests=%d errors=%d\n", summary.duration / 1e6,
    summary.requests, summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout))
end
LUA
run_wrk() {  # prints the seconds until the stand-in got every request, after checking them
  curl -sS --fail -o /dev/null "$service/reset"
  local want=$((batches + results)) t0 t1 s got line
  # wrk's threads stop at their share, but wrk itself waits out its duration: the time is taken
  # here, when the stand-in has all the requests, and wrk is then told to finish.
  t0=$(date +%s.%N)
  wrk -t"$threads" -c"$conns_wrk" -d600s -s "$work/posts.lua" "$service/" >"$work/wrk.out" &
  local wrk_pid=$!
  while :; do
    s=$(stats)
    got=$(($(field batches "$s") + $(field results "$s")))
    [ "$got" -ge "$want" ] && break
    kill -0 "$wrk_pid" 2>/dev/null || break
    sleep 0.01
  done
  t1=$(date +%s.%N)
  kill -INT "$wrk_pid" 2>/dev/null || true
  wait "$wrk_pid" || true
  line=$(grep '^seconds=' "$work/wrk.out" || true)
  s=$(stats)
  got=$(($(field batches "$s") + $(field results "$s")))
  # A thread stops at its share, but its other connections have one request each on the way.
  if ! grep -q 'errors=0$' <<<"$line" || [ "$got" -lt "$want" ] ||
    [ "$got" -gt "$((want + conns_wrk))" ]; then
    echo "wrk run: '$line'; the stand-in received $s, wanted $want requests" >&2
    cat "$work/wrk.out" >&2
    exit 1
  fi
  python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$t0" "$t1"
}

best_zorv= peak=0 best_wrk=
for _ in $(seq "$runs"); do
  read -r t m < <(run_zorv)
  [ -n "$t" ] || exit 1
  w=$(run_wrk)
  [ -n "$w" ] || exit 1
  best_zorv=$(python3 -c "import sys; a=float(sys.argv[1]); b=sys.argv[2]; print(a if not b else min(a, float(b)))" "$t" "$best_zorv")
  best_wrk=$(python3 -c "import sys; a=float(sys.argv[1]); b=sys.argv[2]; print(a if not b else min(a, float(b)))" "$w" "$best_wrk")
  peak=$(python3 -c "import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))" "$m" "$peak")
done
body_mb=$(python3 -c "import os, sys; print(f'{os.path.getsize(sys.argv[1]) / 1e6:.1f}')" "$work/results.json")

python3 - "$tests" "$conns" "$keys" "$batches" "$results" "$body_mb" "$best_zorv" "$best_wrk" "$peak" <<'PY'
import sys
tests, conns, keys, batches, results, body = sys.argv[1:7]
z, w, peak = float(sys.argv[7]), float(sys.argv[8]), float(sys.argv[9])
print(f"pipeline run, {tests} tests on {conns} agent connections, {keys} symbol hashes "
      f"({batches} batch + {results} results requests, results body {body} MB): "
      f"zorv {z:.3f}s (peak {peak:.0f} MB)  wrk {w:.3f}s  ratio {z / w:.2f}x (target <= 2x)")
PY
echo "load: $(uptime)"
