#!/usr/bin/env bash
# fault_overrun.sh [ZELVRACHECK] [GROUP[:N/M]...]
#
# Runs each case of the check-server fault table (tests/app/e2e/test_server_faults.py) once,
# on the simulated home network's computer, and prints per case how long the bent exchange
# took from the first bent request (the fake server's request log) to the console line that
# ends it (the program on a pseudo-terminal), the limit that applies (the call's own limit,
# the fallback's second attempt, or the step's own limit when that comes first) and how far
# past that limit the exchange ended. Target: under 100 ms past the limit.
# GROUP: stall, reset, trickle, huge, hostile, speed (default: all). ZELVRACHECK defaults to
# the release build. Needs root; everything runs inside zc-simnet, nothing leaves the machine.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
program=${1:-$root/build/release/src/app/zelvracheck}
[ $# -gt 0 ] && shift
[ "$(id -u)" -eq 0 ] || { echo "fault_overrun: needs root" >&2; exit 77; }
[ -x "$program" ] || { echo "fault_overrun: no program at $program (build the release preset)" >&2; exit 2; }
exec bash "$root/tests/e2e/zc-simnet" -- \
  python3 "$root/tests/app/e2e/test_server_faults.py" --overrun "$program" "$@"
