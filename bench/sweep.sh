#!/usr/bin/env bash
# Whole runs of the program on random simulated networks, each compared with the network's truth
# (hops, path MTU, echo-blocked hops, the router's MAC, speed beside iperf3): see
# tests/app/e2e/test_sweep.py. Every network runs in namespaces of tests/e2e/zc-simnet; nothing
# leaves the machine. Needs root.
#
#   bench/sweep.sh [COUNT] [SEED]          (default: 100 networks, a random seed)
#
# ZC_SWEEP_JOBS networks run side by side (default 3); ZC_SWEEP_BUILD names the build folder
# (default build/release). Prints each network, its verdict and speed ratios, then a summary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
count=${1:-100}
seed=${2:-${ZC_SWEEP_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}}
jobs=${ZC_SWEEP_JOBS:-3}
build=${ZC_SWEEP_BUILD:-$root/build/release}
program=$build/src/app/zelvracheck
driver=$root/tests/app/e2e/test_sweep.py
[ -x "$program" ] || { echo "no $program: build the release preset first" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }
[[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -gt 0 ] || { echo "usage: bench/sweep.sh [COUNT] [SEED]" >&2; exit 2; }

out=$(mktemp -d "${TMPDIR:-/tmp}/zc-sweep.XXXXXX")
trap 'rm -rf "$out"' EXIT
echo "sweep: $count networks of seed $seed, $jobs side by side"
started=$(date +%s)
# Network i writes its lines to its own file; they are printed in order as they finish.
next_print=0
print_ready() {
  while [ "$next_print" -lt "$count" ] && [ -e "$out/$next_print.done" ]; do
    grep -v -E '^(sweep seed|summary:)' "$out/$next_print.txt" || true
    next_print=$((next_print + 1))
  done
}
running=0
for ((i = 0; i < count; i++)); do
  (
    env -u ZC_SWEEP_FIRST -u ZC_SWEEP_COUNT -u ZC_SWEEP_SEED python3 "$driver" "$program" \
      --seed "$seed" --first "$i" --count 1 > "$out/$i.txt" 2>&1 && rc=0 || rc=$?
    echo "$rc" > "$out/$i.rc"
    : > "$out/$i.done"
  ) &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  print_ready
done
wait
print_ready

ok=0 bad=0
failed=()
for ((i = 0; i < count; i++)); do
  if [ "$(cat "$out/$i.rc")" = 0 ]; then ok=$((ok + 1)); else bad=$((bad + 1)); failed+=("$i"); fi
done
# The speed ratios of every network: ours / iperf3 per direction.
stats=$(cat "$out"/*.txt | sed -n 's/.*speed ours\/iperf3: //p' | tr ',' '\n' |
  sed -n 's/.*\(down\|up\) [0-9.]*\/[0-9.]*=\([0-9.]*\)/\1 \2/p' |
  awk '{ n[$1]++; s[$1] += $2; if (!($1 in lo) || $2 < lo[$1]) lo[$1] = $2; if ($2 > hi[$1]) hi[$1] = $2 }
       END { for (d in n) printf "  %s: mean ratio %.3f, min %.3f, max %.3f over %d networks\n", d, s[d] / n[d], lo[d], hi[d], n[d] }')
echo
echo "summary: seed $seed, $count networks, $ok matched, $bad did not, $(( $(date +%s) - started )) s"
[ -z "$stats" ] || echo "$stats"
[ "$bad" -eq 0 ] || echo "did not match: ${failed[*]} (replay one: ZC_SWEEP_SEED=$seed ZC_SWEEP_FIRST=N ZC_SWEEP_COUNT=1 python3 $driver $program)"
[ "$bad" -eq 0 ]
