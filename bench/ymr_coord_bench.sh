#!/usr/bin/env bash
# The agent server next to nginx answering `return 200` with the same body, on the same machine:
#   - wrk with CONNS kept-alive connections sending batch requests of a collect-only style run
#     (every answer is the end mark) for SECONDS seconds: requests per second of both and the
#     p99 latency; target at least 50 % of nginx's rate;
#   - hand-out of TESTS collected tests to 8 runners in batches, each runner on one kept-alive
#     connection, against the same number of requests to nginx from 8 connections; target within
#     2x of nginx's time.
#
#   bench/ymr_coord_bench.sh [conns] [seconds] [tests]      (defaults 64 10 100000)
#
# Environment: BUILD (build directory), RUNS (best of, default 3), WORK (scratch directory).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
conns=${1:-64}
seconds=${2:-10}
tests=${3:-100000}
runners=8
build=${BUILD:-$here/build/ymr-coord-bench}
runs=${RUNS:-3}
work=${WORK:-$(mktemp -d /tmp/ymr-coord-bench.XXXXXX)}

"$here/scripts/setup" --bench
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORV_BENCH=ON >/dev/null
ninja -C "$build" -j4 ymr_coord_run >/dev/null
driver=$build/bench/ymr_coord_run
answer='{"terminate":true}'

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The agent server.
"$driver" serve "$work" "$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "the agent server did not start" >&2; exit 1; }
zorv_port=$(cat "$work/port")

# nginx with the same answer, as many workers as the machine has cores.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type application/json;
      return 200 '$answer\n';
    }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.05
done

# Both must give the same answer before anything is timed.
for port in "$zorv_port" "$nginx_port"; do
  got=$(curl -sS --fail -X POST -H 'Content-Type: application/json' -d '{"runner_id":"1"}' \
    "http://127.0.0.1:$port/tests/new-batch")
  [ "$got" = "$answer" ] || { echo "port $port answered '$got'" >&2; exit 1; }
done

cat >"$work/batch.lua" <<'LUA'
wrk.method = "POST"
wrk.path = "/tests/new-batch"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"runner_id":"1"}'
done = function(summary, latency, requests)
  io.write(string.format("rate=%.1f p99_ms=%.3f requests=%d errors=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000,
    summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.status + summary.errors.timeout))
end
LUA

threads=$(($(nproc) < 4 ? $(nproc) : 4))
run_wrk() {  # <port>: the line of done(), after checking nothing failed
  local out line
  out=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -s "$work/batch.lua" \
    "http://127.0.0.1:$1/tests/new-batch")
  line=$(grep '^rate=' <<<"$out")
  if ! grep -q 'errors=0$' <<<"$line" || grep -q 'requests=0 ' <<<"$line"; then
    echo "wrk against port $1 failed:" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$line"
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

zorv_wrk=$(run_wrk "$zorv_port")
nginx_wrk=$(run_wrk "$nginx_port")

# Hand-out: the best of $runs for each side, the request counts checked.
best_handout=
handout_requests=
for _ in $(seq "$runs"); do
  line=$("$driver" handout "$work/handout" "$tests" "$runners")
  s=$(field seconds "$line")
  handout_requests=$(field requests "$line")
  best_handout=$(python3 -c "import sys; a=float(sys.argv[1]); b=sys.argv[2]; print(a if not b else min(a, float(b)))" "$s" "$best_handout")
done
want=$(((tests + 1) / 2 + runners))
[ "$handout_requests" -eq "$want" ] || {
  echo "hand-out took $handout_requests requests, not $want" >&2
  exit 1
}
best_nginx=
for _ in $(seq "$runs"); do
  line=$("$driver" requests "$nginx_port" "$handout_requests" "$runners")
  [ "$(field requests "$line")" -eq "$handout_requests" ] || { echo "nginx run: $line" >&2; exit 1; }
  s=$(field seconds "$line")
  best_nginx=$(python3 -c "import sys; a=float(sys.argv[1]); b=sys.argv[2]; print(a if not b else min(a, float(b)))" "$s" "$best_nginx")
done

python3 - "$conns" "$zorv_wrk" "$nginx_wrk" "$tests" "$handout_requests" "$best_handout" "$best_nginx" <<'PY'
import re, sys
conns, zw, nw, tests, reqs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
zh, nh = float(sys.argv[6]), float(sys.argv[7])
f = lambda line, k: float(re.search(k + r"=([0-9.]+)", line).group(1))
zr, nr = f(zw, "rate"), f(nw, "rate")
print(f"batch requests, {conns} connections: zorv {zr:.0f}/s (p99 {f(zw, 'p99_ms'):.2f} ms)  "
      f"nginx {nr:.0f}/s (p99 {f(nw, 'p99_ms'):.2f} ms)  ratio {zr / nr * 100:.0f}% (target >= 50%)")
print(f"hand-out of {tests} tests to 8 runners, {reqs} requests: zorv {zh:.3f}s  "
      f"nginx {nh:.3f}s  ratio {zh / nh:.2f}x (target <= 2x)")
PY
