#!/usr/bin/env bash
# Start-up cost of the program as a whole process: `zelvracheck --version` and `--help`,
# median wall time over many runs. Target: under 5 ms each.
#
#   bench/startup.sh [path/to/zelvracheck] [runs]
#
# Uses hyperfine when it is installed, else a loop timed with bash's $EPOCHREALTIME
# (a builtin, so the timer itself starts no process); ZC_BENCH_NO_HYPERFINE=1 forces the loop.
set -euo pipefail

binary=${1:-${ZELVRACHECK:-build/release/src/app/zelvracheck}}
runs=${2:-300}
if [[ ! -x $binary ]]; then
  echo "no program at $binary (pass its path as the first argument)" >&2
  exit 2
fi

# Neither argument starts a run, so no environment of ours can make the program reach the network;
# clear ours anyway so the figures do not depend on it.
unset ZELVRACHECK_SERVER ZELVRACHECK_SERVER4 ZELVRACHECK_SERVER6 ZELVRACHECK_DNS_ZONE ZELVRACHECK_ORIGIN

if [[ -z ${ZC_BENCH_NO_HYPERFINE:-} ]] && command -v hyperfine >/dev/null 2>&1; then
  export_file=$(mktemp)
  trap 'rm -f "$export_file"' EXIT
  hyperfine --shell=none --warmup 20 --runs "$runs" --export-json "$export_file" \
    "$binary --version" "$binary --help" >&2
  python3 - "$export_file" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']}: median {r['median'] * 1000:.2f} ms, mean {r['mean'] * 1000:.2f} ms, "
          f"min {r['min'] * 1000:.2f} ms, max {r['max'] * 1000:.2f} ms ({len(r['times'])} runs)")
PY
  exit 0
fi

median_ms() {
  local -a times=()
  local i start end
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null
    end=$EPOCHREALTIME
    times+=("$(((${end/./} - ${start/./})))")  # microseconds
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.2f ms, min %.2f ms, max %.2f ms (%d runs)\n", m / 1000, v[1] / 1000, v[NR] / 1000, NR }'
}

for arg in --version --help; do
  "$binary" "$arg" >/dev/null  # warm the page cache
  echo "$binary $arg: $(median_ms "$binary" "$arg")"
done
