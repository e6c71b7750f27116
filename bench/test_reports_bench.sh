#!/usr/bin/env bash
# `zorv test-reports upload` of a generated report on the direct road, against a local
# service that takes the POST and answers 204, next to `xmllint --stream --noout` on the same
# file: wall times, their ratio (target within 2x) and zorv's peak memory.
#
#   bench/test_reports_bench.sh [size in MB]      (default 500; about 1,000 test cases per MB)
#
# Environment: ZORV (the binary; default the release build), WORK (where the report goes).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size_mb=${1:-500}
zorv=${ZORV:-$here/build/release/zorv}
work=${WORK:-$(mktemp -d)}
report=$work/junit-${size_mb}mb.xml
[ -x "$zorv" ] || { echo "build the release binary first: scripts/run --version" >&2; exit 1; }
command -v xmllint >/dev/null || apt-get install -y libxml2-utils >/dev/null
[ -s "$report" ] || python3 "$here/bench/gen_junit.py" "$report" "$size_mb"
cat "$report" >/dev/null

# The stand-in service: reads each request body whole and answers 204.
port_file=$work/port
python3 - "$port_file" <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        while n > 0:
            n -= len(self.rfile.read(min(n, 1 << 20)))
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_port))
s.serve_forever()
PY
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
port=$(cat "$port_file")

measure() {  # wall seconds and peak MB of a command
  /usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -1
}
read -r x_s x_kb < <(measure xmllint --stream --noout "$report")
read -r z_s z_kb < <(measure env -i PATH=/usr/bin:/bin HOME="$work" \
  KORVANE_INFRA=VM KORVANE_QVD_SERVICE_ENDPOINT="http://127.0.0.1:$port" \
  KORVANE_QVD_SERVICE_TOKEN="$(printf token | base64)" KORVANE_ACCOUNT_ID=a KORVANE_ORG_ID=o \
  KORVANE_PROJECT_ID=p KORVANE_PIPELINE_ID=pl KORVANE_BUILD_ID=b KORVANE_STAGE_ID=s \
  KORVANE_STEP_ID=st CI_REPO_LINK=https://git.example/r CI_COMMIT_SHA=abc \
  "$zorv" test-reports upload "$report")
printf '%-34s %8s s %8s MB\n' "xmllint --stream --noout" "$x_s" "$((x_kb / 1024))" \
  "zorv test-reports upload (direct)" "$z_s" "$((z_kb / 1024))"
python3 -c "import sys; print(f'ratio {float(sys.argv[2]) / max(float(sys.argv[1]), 1e-9):.2f}x xmllint --stream (target 2x)')" "$x_s" "$z_s"
