# Helpers shared by the benchmark scripts; source it after setting $runs.

# best_of <command...>: the fastest wall time of $runs runs, in seconds. A command's exit status
# does not count (grep finding nothing exits 1), only its time.
best_of() {
  local best=
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null || true
    t1=$(date +%s.%N)
    best=$(python3 -c "import sys; a=float(sys.argv[1]); b=sys.argv[2]; print(a if not b else min(a, float(b)))" \
      "$(python3 -c "print($t1 - $t0)")" "$best")
  done
  echo "$best"
}
