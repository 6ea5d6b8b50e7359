#!/usr/bin/env bash
# The Linux interface scan (zc_ifscan_bench) against `ip -j addr` + `ip -j route`, in
# network namespaces of its own (nothing leaves them):
#   - the simulated client of tests/collectors/ifscan_topology.sh;
#   - namespaces with 50, 100 and 200 interfaces (veth pairs inside the namespace, each end
#     with an IPv4 and an IPv6 address), to show how the time grows.
# Targets: the client under 5 ms, 200 interfaces under 100 ms, growing linearly.
#
#   bench/ifscan_bench.sh [BUILD_DIR] [REPS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
reps=${2:-50}
bench=$build/bench/zc_ifscan_bench
[ -x "$bench" ] || { echo "no $bench: build the target zc_ifscan_bench first" >&2; exit 2; }

if [ "${ZC_IFSCAN_INNER:-}" = many ]; then
  count=$3
  pairs=$((count / 2))
  for ((i = 0; i < pairs; i++)); do
    a=$((100 + 2 * i)); b=$((a + 1))
    ip link add va$i index $a type veth peer name vb$i index $b
    for end in va$i vb$i; do
      sysctl -qw net.ipv6.conf.$end.accept_dad=0
      ip link set $end up
    done
    ip addr add 10.$((i / 250)).$((i % 250)).1/30 dev va$i
    ip addr add 10.$((i / 250)).$((i % 250)).2/30 dev vb$i
    ip addr add fd00:$i::1/64 dev va$i nodad
    ip addr add fd00:$i::2/64 dev vb$i nodad
  done
  ip route add default via 10.0.0.2 dev va0
  for _ in $(seq 1 500); do
    [ "$(cat /sys/class/net/va$((pairs - 1))/operstate)" = up ] && break
    sleep 0.01
  done
  printf '%-16s ' "$count interfaces"
  exec "$bench" "$reps"
fi

run() { bash "$root/tests/e2e/zc-netns-run" --no-server -- "$@"; }
echo "interface scan vs ip -j addr + ip -j route (median of $reps runs each)"
run bash "$root/tests/collectors/ifscan_topology.sh" bash -c "printf '%-16s ' 'client'; exec '$bench' '$reps'"
for count in 50 100 200; do
  run env ZC_IFSCAN_INNER=many bash "$0" "$build" "$reps" "$count"
done
