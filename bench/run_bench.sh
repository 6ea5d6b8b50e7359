#!/usr/bin/env bash
# run_bench.sh [ZELVRACHECK] [RUNS]
#
# One whole `--quick --yes --no-upload` run of the program against the fake check server, inside
# an isolated network namespace (tests/e2e/zc-netns-run), measured as a whole process with
# /usr/bin/time -v: wall time, CPU time (user + system) and peak memory, plus the step timeline
# (the moment each line of output appeared). Targets: CPU under 0.3 s, peak RSS under 25 MB.
# Needs root. Default program: build/release/src/app/zelvracheck.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)

if [ "${1:-}" = "--inside" ]; then
  bin=$2
  runs=$3
  export ZELVRACHECK_SERVER="$ZC_TEST_SERVER"
  export ZELVRACHECK_SERVER4="$ZC_TEST_SERVER4"
  export ZELVRACHECK_SERVER6="$ZC_TEST_SERVER6"
  export ZELVRACHECK_DNS_ZONE="$ZC_TEST_DNS_ZONE"
  export NO_COLOR=1
  # The default report file, if any, goes beside the program: keep it in the run's folder.
  mkdir -p "$ZC_TEST_DIR/bin"
  cp "$bin" "$ZC_TEST_DIR/bin/zelvracheck"
  prog="$ZC_TEST_DIR/bin/zelvracheck"
  # One warm-up run so that the page cache holds the program and its libraries.
  "$prog" --quick --yes --no-upload >/dev/null 2>&1 </dev/null || true
  for ((i = 1; i <= runs; i++)); do
    stats="$ZC_TEST_DIR/time.$i"
    start=${EPOCHREALTIME/./}
    echo "run $i: step timeline (seconds since start)"
    set +e
    /usr/bin/time -v -o "$stats" "$prog" --quick --yes --no-upload </dev/null 2>&1 |
      while IFS= read -r line; do
        now=${EPOCHREALTIME/./}
        case "$line" in
          *"  ✓ "*|*"  ! "*|*"  ✗ "*|*"  - "*|*"Asking"*|Summary) ;;
          *) continue ;;
        esac
        us=$((now - start))
        printf '  %3d.%03d  %s\n' $((us / 1000000)) $(((us / 1000) % 1000)) "$line"
      done
    set -e
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$stats")
    user=$(awk -F': ' '/User time/ { print $2 }' "$stats")
    sys=$(awk -F': ' '/System time/ { print $2 }' "$stats")
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$stats")
    code=$(awk -F': ' '/Exit status/ { print $2 }' "$stats")
    awk -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" -v c="$code" 'BEGIN {
      cpu = u + s
      printf "run summary: wall %s  cpu %.3f s (user %s + sys %s)  peak RSS %.1f MB  exit %s\n", w, cpu, u, s, r / 1024, c
      printf "targets: cpu < 0.300 s: %s   peak RSS < 25 MB: %s\n", (cpu < 0.3 ? "met" : "MISSED"), (r / 1024 < 25 ? "met" : "MISSED")
    }'
    echo
  done
  exit 0
fi

bin=${1:-$root/build/release/src/app/zelvracheck}
runs=${2:-3}
if [ ! -x "$bin" ]; then
  echo "run_bench.sh: no program at $bin (build it: cmake --preset release && cmake --build --preset release)" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "run_bench.sh: needs /usr/bin/time (Debian package: time)" >&2
  exit 2
fi
echo "program: $bin"
exec bash "$root/tests/e2e/zc-netns-run" -- bash "$here/run_bench.sh" --inside "$bin" "$runs"
