#!/usr/bin/env bash
# bench/icmp_bench.sh [BUILD_DIR]
#
# The ICMP engine against Debian's tools on the same routed namespace path (the 1492 link of
# tests/e2e/icmp_topology.sh); needs root. Prints each measurement and whether its target is
# met:
#   round trip: our median within 5 % of ping's, and under 20 us added to it;
#   the ping step over 6 targets (10 rounds, 200 ms apart: about 2 s);
#   the packet-size sweep no slower than tracepath finding the same path MTU;
#   eight traces at once in the time of the slowest alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

if [ "${1:-}" = "--inside" ]; then
  bin=$2
  ms_now() { echo $(( $(date +%s%N) / 1000 )); }
  median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  verdict() { if awk "BEGIN { exit !($1) }"; then echo "  target met: $2"; else echo "  target NOT met: $2"; fi; }

  echo "== round trip to 10.13.3.2, 200 echoes each"
  theirs=$(ping -n -c 200 -i 0.01 10.13.3.2 | sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | median)
  out=$("$bin" rtt 10.13.3.2 200)
  ours=$(awk '$1 == "rtt_median" { print $2 }' <<<"$out")
  overhead=$(awk '$1 == "overhead_median" { print $2 }' <<<"$out")
  added=$(awk "BEGIN { printf \"%.1f\", ($ours - $theirs) * 1000 }")
  echo "  ping median $theirs ms, ours $ours ms: ours adds $added us"
  echo "  (a caller waits $overhead us beyond the kernel-stamped round trip: socket set-up and wake-ups)"
  verdict "$ours <= $theirs * 1.05 && $ours >= $theirs * 0.95" "median within 5 %"
  verdict "$added < 20" "our overhead in the round trip under 20 us"

  echo "== ping step, 6 targets"
  "$bin" ping-step 10.13.1.1 10.13.2.2 10.13.3.2 1.1.1.1 fd13:3::2 2606:4700:4700::1111 | sed 's/^/  /'

  echo "== packet-size sweep over the 1492 link vs tracepath"
  ip route flush cache
  t0=$(ms_now)
  tp=$(tracepath -n 10.13.3.2 | sed -n 's/.*pmtu \([0-9]*\).*/\1/p' | tail -1)
  t1=$(ms_now)
  tracepath_ms=$(( (t1 - t0) / 1000 ))
  ip route flush cache
  out=$("$bin" sweep 10.13.3.2)
  sweep_ms=$(awk '$1 == "sweep" { print $2 }' <<<"$out")
  mtu=$(awk '$1 == "sweep_path_mtu" { print $2 }' <<<"$out")
  echo "  tracepath: pmtu $tp in $tracepath_ms ms; ours: path MTU $mtu in $sweep_ms ms"
  verdict "$sweep_ms <= $tracepath_ms && $mtu == $tp" "no slower, same path MTU"

  echo "== eight traces at once (reached and silent targets)"
  out=$("$bin" traces 8 10.13.3.2 fd13:3::2 10.13.3.3 fd13:3::3)
  alone=$(awk '$1 == "trace_slowest_alone" { print $2 }' <<<"$out")
  together=$(awk '$1 == "traces_at_once" { print $2 }' <<<"$out")
  echo "  slowest alone $alone ms, eight at once $together ms"
  verdict "$together <= $alone * 1.1" "eight at once in the time of the slowest alone"
  exit 0
fi

build=${1:-$root/build/release}
bin=$build/bench/icmp_bench
[ -x "$bin" ] || { echo "icmp_bench.sh: build $bin first (cmake --build --preset release --target icmp_bench)" >&2; exit 2; }
exec bash "$root/tests/e2e/icmp_topology.sh" --link-mtu 1492 -- bash "$here/icmp_bench.sh" --inside "$bin"
