#!/usr/bin/env bash
# bench/monitor_bench.sh [BUILD_DIR]
#
# Monitor mode's cost over a day (targets: under 2 s of CPU per hour and under 20 MB at
# 86,400 samples per target; the status refresh at 24 h of samples under 5 ms):
#   a 10-minute six-target watch on the simulated timeline, extrapolated to 24 h;
#   six recorders holding 24 h of samples: memory, one status refresh, the result;
#   a real six-target watch with the ICMP engine on loopback addresses of a namespace of
#   its own (root; the public address 1.1.1.1 exists only inside it), extrapolated per hour.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
bin=$build/bench/monitor_bench
seconds=${ZC_MONITOR_BENCH_SECONDS:-60}

if [ "${2:-}" = "--inside" ]; then
  ip addr add 1.1.1.1/32 dev lo
  "$bin" real "$seconds"
  exit 0
fi

[ -x "$bin" ] || { echo "build $bin first (cmake --build --preset release --target monitor_bench)" >&2; exit 2; }
echo "== a 10-minute six-target watch, simulated"
"$bin" simulated 10 | sed 's/^/  /'
echo "== 24 h of samples for six targets"
"$bin" day | sed 's/^/  /'
echo "== a real ${seconds} s six-target watch on loopback (ICMP engine)"
if [ "$(id -u)" -ne 0 ]; then
  echo "  skipped: needs root for the namespace"
  exit 0
fi
bash "$root/tests/e2e/zc-netns-run" --no-server -- bash "$here/monitor_bench.sh" "$build" --inside | sed 's/^/  /'
