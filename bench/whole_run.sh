#!/usr/bin/env bash
# whole_run.sh [ZELVRACHECK] [RUNS]
#
# Whole default runs of the release program (every check, the speed test at 100 mbit each way,
# the analysis and the upload, answered with --yes) on the computer of the simulated home
# network (tests/e2e/zc-simnet --down 100mbit,20ms --up 100mbit,20ms), each beside a --no-speed
# run. Prints per run the wall time, the CPU time and the peak RSS of the program and of its
# children apart, the step timeline, and the figures against their targets (bench/whole_run.py
# says how each is worked out): wall time within 10 % of the longest chain of protocol waits,
# CPU under 1 s outside the speed test's transfer, peak RSS under 30 MB.
# Needs root; everything runs inside namespaces the tool makes, nothing leaves the machine.
# Default program: build/release/src/app/zelvracheck; default RUNS: 3 (about half a minute each).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${1:-$root/build/release/src/app/zelvracheck}
runs=${2:-3}
[ "$(id -u)" -eq 0 ] || { echo "whole_run.sh: needs root" >&2; exit 77; }
if [ ! -x "$bin" ]; then
  echo "whole_run.sh: no program at $bin (build it: cmake --preset release && cmake --build --preset release)" >&2
  exit 2
fi
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
echo "program: $bin"
echo "network: zc-simnet --down 100mbit,20ms --up 100mbit,20ms; $runs runs"
echo
exec bash "$root/tests/e2e/zc-simnet" --down 100mbit,20ms --up 100mbit,20ms -- \
  python3 "$here/whole_run.py" "$bin" "$runs"
