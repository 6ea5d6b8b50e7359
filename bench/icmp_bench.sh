#!/usr/bin/env bash
# bench/icmp_bench.sh [BUILD_DIR] [all|engine|trace]
#
# The ICMP engine against Debian's tools on the same routed namespace paths of
# tests/e2e/icmp_topology.sh; needs root. Prints each measurement and whether its target is met.
# engine, on the three hops with the 1492 link:
#   round trip: our median within 5 % of ping's, and under 20 us added to it;
#   the ping step over 6 targets (10 rounds, 200 ms apart: about 2 s);
#   the packet-size sweep no slower than tracepath finding the same path MTU;
#   eight traces at once in the time of the slowest alone.
# trace, on 20 hops with 500 us each way on every link (the zc_link_delay helper):
#   our trace at most 1.05 times `traceroute -I -q 3 -w 1 -m 30` (the same hops), median of 21;
#   with one probe of hop 5 dropped by nftables, the trace ends when that probe's 1 s wait
#   ends (within 10 ms of it), and still at most 1.05 times traceroute.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

ms_now() { echo $(( $(date +%s%N) / 1000 )); }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
verdict() { if awk "BEGIN { exit !($1) }"; then echo "  target met: $2"; else echo "  target NOT met: $2"; fi; }
field() { awk -v k="$1" '$1 == k { print $2 }'; }

if [ "${1:-}" = "--inside-trace" ]; then
  bin=$2
  target=$ZC_ICMP_SERVER
  table() {
    echo "               min      median   max      (ms)"
    printf "  ours         %-8s %-8s %s\n" "$(field ours_min <<<"$1")" "$(field ours_median <<<"$1")" "$(field ours_max <<<"$1")"
    printf "  traceroute   %-8s %-8s %s\n" "$(field tool_min <<<"$1")" "$(field tool_median <<<"$1")" "$(field tool_max <<<"$1")"
    echo "  ratio of the medians $(field ratio_median <<<"$1"); $(grep '^hops ' <<<"$1")"
    grep '^hop with' <<<"$1" | sed 's/^/  /' || true
  }
  echo "== trace over $ZC_ICMP_HOPS hops to $target vs traceroute -I -q 3 -w 1 -m 30, 21 runs each, taking turns"
  ping -q -n -c 5 -i 0.2 "$target" | tail -1 | sed 's/^/  round trip /'
  out=$("$bin" trace-vs-tool 21 "$target") || true
  grep -E '^(hops differ|  ours|  tool)' <<<"$out" || true
  table "$out"
  plain=$(field ours_median <<<"$out")
  verdict "$(field ratio_median <<<"$out") <= 1.05" "at most 1.05 times traceroute"
  verdict "$(grep -c 'the same in every run: yes' <<<"$out") == 1" "the same hops as traceroute"

  echo "== the same with one probe of hop 5 dropped (nftables at R5), 7 runs each"
  work=$(mktemp -d /run/zc-icmp-bench.XXXXXX)
  # Recreated before every trace, which starts its quota afresh: the first echo request that
  # would expire at R5 (one 60-byte packet) is dropped, no other.
  cat >"$work/drop.nft" <<'NFT'
table inet zc_drop
delete table inet zc_drop
table inet zc_drop {
  chain prerouting {
    type filter hook prerouting priority -300; policy accept;
    ip ttl 1 icmp type echo-request quota until 100 bytes drop
  }
}
NFT
  out=$("$bin" trace-vs-tool 7 "$target" "ip netns exec zc13-r5 nft -f $work/drop.nft") || true
  grep -E '^(hops differ|  ours|  tool)' <<<"$out" || true
  table "$out"
  dropped=$(field ours_median <<<"$out")
  echo "  ours without the drop $plain ms, with it $dropped ms: the drop costs $(awk "BEGIN { printf \"%.1f\", $dropped - $plain }") ms"
  verdict "$dropped <= 1010" "the trace ends with the lost probe's 1 s wait (within 10 ms)"
  verdict "$(field ratio_median <<<"$out") <= 1.05" "at most 1.05 times traceroute"
  exit 0
fi

if [ "${1:-}" = "--inside" ]; then
  bin=$2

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
part=${2:-all}
bin=$build/bench/icmp_bench
delayer=$build/tests/collectors/zc_link_delay
for b in "$bin" "$delayer"; do
  [ -x "$b" ] || { echo "icmp_bench.sh: build $b first (cmake --build --preset release --target icmp_bench zc_link_delay)" >&2; exit 2; }
done
topology=$root/tests/e2e/icmp_topology.sh
rc=0
if [ "$part" = all ] || [ "$part" = engine ]; then
  bash "$topology" --link-mtu 1492 -- bash "$here/icmp_bench.sh" --inside "$bin" || rc=$?
fi
if [ "$part" = all ] || [ "$part" = trace ]; then
  bash "$topology" --hops 20 --link-delay 500 --delayer "$delayer" -- bash "$here/icmp_bench.sh" --inside-trace "$bin" || rc=$?
fi
exit "$rc"
