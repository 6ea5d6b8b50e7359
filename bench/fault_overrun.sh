#!/usr/bin/env bash
# fault_overrun.sh [ZELVRACHECK] [GROUP[:N/M]...]
#
# Runs each case of the check-server fault table (tests/app/e2e/test_server_faults.py) once,
# on the simulated home network's computer, and prints per case how long the bent exchange
# took from the first bent request (the fake server's request log) to the console line that
# ends it (the program on a pseudo-terminal), the limit that applies (the call's own limit,
# the fallback's second attempt, or the step's own limit when that comes first) and how far
# past that limit the exchange ended ("within" when it ended long before any limit). Target:
# under 100 ms past the limit.
# GROUP: stall, reset, trickle, huge, hostile, speed (default: all; the speed group runs on a
# shaped path of its own). ZELVRACHECK defaults to the release build. Needs root; everything
# runs inside zc-simnet, nothing leaves the machine.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
program=${1:-$root/build/release/src/app/zelvracheck}
[ $# -gt 0 ] && shift
[ "$(id -u)" -eq 0 ] || { echo "fault_overrun: needs root" >&2; exit 77; }
[ -x "$program" ] || { echo "fault_overrun: no program at $program (build the release preset)" >&2; exit 2; }
program=$(realpath "$program")
groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(stall reset trickle huge hostile speed)
plain=() speed=()
for g in "${groups[@]}"; do
  case $g in speed|speed:*) speed+=("$g") ;; *) plain+=("$g") ;; esac
done
table=$root/tests/app/e2e/test_server_faults.py
if [ ${#plain[@]} -gt 0 ]; then
  bash "$root/tests/e2e/zc-simnet" -- python3 "$table" --overrun "$program" "${plain[@]}"
fi
if [ ${#speed[@]} -gt 0 ]; then
  echo "(speed test on a path shaped to 50 mbit down, 20 mbit up)"
  bash "$root/tests/e2e/zc-simnet" --down 50mbit --up 20mbit -- python3 "$table" --overrun "$program" "${speed[@]}"
fi
