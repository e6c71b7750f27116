# Sourced by the bench scripts. measure <command...> prints the best-of-$runs wall time in
# seconds and the peak resident size in MB of the command; its last output stays in
# $work/out.txt. A failing run ends the calling script.
measure() {
  local best="" peak=0 t m
  for _ in $(seq "$runs"); do
    if ! /usr/bin/time -v "$@" >"$work/out.txt" 2>"$work/time.txt"; then
      # Called as `read ... < <(measure ...)`: ending this subshell alone would go unnoticed.
      echo "measure: $* failed:" >&2
      tail -n 20 "$work/time.txt" >&2
      kill -TERM $$
      exit 1
    fi
    t=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")
    m=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$work/time.txt")
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
    if awk "BEGIN{exit !($m > $peak)}"; then peak=$m; fi
  done
  echo "$best $peak"
}
