# Helpers shared by the benchmark scripts; source it after setting $runs.

# best_of <command...>: the fastest wall time of $runs runs, in seconds. A run that fails ends
# the script with its status: a figure of a failed run would be a lie.
best_of() {
  local best= status
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s.%N)
    status=0
    "$@" >/dev/null || status=$?
    t1=$(date +%s.%N)
    if [ "$status" -ne 0 ]; then
      echo "best_of: $* failed with exit status $status" >&2
      kill -TERM $$
      exit "$status"
    fi
    best=$(python3 -c "import sys; a=float(sys.argv[1]); b=sys.argv[2]; print(a if not b else min(a, float(b)))" \
      "$(python3 -c "print($t1 - $t0)")" "$best")
  done
  echo "$best"
}

# best_of_pair <first> <second>: the fastest wall times of $runs runs of each, the two run in
# turn so that a change of the machine's load falls on both alike; printed as "first second".
# A failed run ends the script as in best_of.
best_of_pair() {
  local a= b= saved=$runs
  runs=1
  for _ in $(seq "$saved"); do
    local t
    t=$(best_of "$1")
    a=$(python3 -c "import sys; print(min(float(x) for x in sys.argv[1:] if x))" "$t" "$a")
    t=$(best_of "$2")
    b=$(python3 -c "import sys; print(min(float(x) for x in sys.argv[1:] if x))" "$t" "$b")
  done
  runs=$saved
  echo "$a $b"
}
