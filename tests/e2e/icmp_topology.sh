#!/usr/bin/env bash
# icmp_topology.sh [--link-mtu N] [--ping-group "LOW HIGH"] -- COMMAND [ARGS...]
#
# Builds a routed path of four network namespaces and runs COMMAND in the client's:
#
#   client c0 ---- r1a R1 r1b ==== r2a R2 r2b ---- s0 server
#   10.13.1.2   10.13.1.1  10.13.2.1  10.13.2.2  10.13.3.1   10.13.3.2
#   fd13:1::2   fd13:1::1  fd13:2::1  fd13:2::2  fd13:3::1   fd13:3::2
#
# The R1-R2 link (====) has the MTU of --link-mtu (default 1500). The server also holds
#   10.13.3.3, fd13:3::3   drops every echo request addressed to it
#   10.13.3.4, fd13:3::4   drops 3 of every 10 echo requests (any 10 in a row)
#   1.1.1.1, 2606:4700:4700::1111 on its loopback (the public target: it exists only here)
# and R2 answers 10.13.9.0/24 and fd13:9::/64 with "unreachable". ICMP rate limits are off
# everywhere. --ping-group sets the client's net.ipv4.ping_group_range (default "1 0":
# no datagram ICMP sockets).
#
# Everything lives in a new network, mount and PID namespace (with a private /run for the
# named namespaces), so nothing reaches the machine's network and nothing outlives the run:
# when COMMAND ends, or this script is killed, the namespaces go with it. Needs root; exits
# with 77 (a CTest skip) otherwise, 125 when the setup failed, else with COMMAND's code.
set -euo pipefail

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

usage() {
  echo "usage: icmp_topology.sh [--link-mtu N] [--ping-group \"LOW HIGH\"] -- COMMAND [ARGS...]" >&2
  exit 2
}

inside() {
  local mtu=$1 group=$2
  shift 3
  trap 'echo "icmp_topology: setup failed (line $LINENO)" >&2; exit 125' ERR
  # The named namespaces' mount points live on a /run of our own.
  mount -t tmpfs -o mode=0755,size=16m zc-icmp-run /run
  mkdir -p /run/netns
  ip link set lo up

  local c=zc13-client r1=zc13-r1 r2=zc13-r2 s=zc13-server n
  cleanup() {
    for n in $c $r1 $r2 $s; do ip netns del "$n" 2>/dev/null || true; done
  }
  trap cleanup EXIT
  for n in $c $r1 $r2 $s; do
    ip netns add "$n"
    ip -n "$n" link set lo up
    ip netns exec "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
      net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
  done
  for n in $r1 $r2; do
    ip netns exec "$n" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  done
  ip netns exec $c sysctl -qw net.ipv4.ping_group_range="$group"

  # Explicit, distinct interface indexes: without them the first IPv6 packet over a pair
  # waits about a second here.
  ip link add c0 index 1301 netns $c type veth peer name r1a index 1302 netns $r1
  ip link add r1b index 1303 netns $r1 type veth peer name r2a index 1304 netns $r2
  ip link add r2b index 1305 netns $r2 type veth peer name s0 index 1306 netns $s
  ip -n $r1 link set r1b mtu "$mtu"
  ip -n $r2 link set r2a mtu "$mtu"

  ip -n $c addr add 10.13.1.2/24 dev c0
  ip -n $c addr add fd13:1::2/64 dev c0 nodad
  ip -n $r1 addr add 10.13.1.1/24 dev r1a
  ip -n $r1 addr add fd13:1::1/64 dev r1a nodad
  ip -n $r1 addr add 10.13.2.1/24 dev r1b
  ip -n $r1 addr add fd13:2::1/64 dev r1b nodad
  ip -n $r2 addr add 10.13.2.2/24 dev r2a
  ip -n $r2 addr add fd13:2::2/64 dev r2a nodad
  ip -n $r2 addr add 10.13.3.1/24 dev r2b
  ip -n $r2 addr add fd13:3::1/64 dev r2b nodad
  ip -n $s addr add 10.13.3.2/24 dev s0
  ip -n $s addr add 10.13.3.3/32 dev s0
  ip -n $s addr add 10.13.3.4/32 dev s0
  ip -n $s addr add fd13:3::2/64 dev s0 nodad
  ip -n $s addr add fd13:3::3/128 dev s0 nodad
  ip -n $s addr add fd13:3::4/128 dev s0 nodad
  ip -n $s addr add 1.1.1.1/32 dev lo
  ip -n $s addr add 2606:4700:4700::1111/128 dev lo nodad
  local ns dev
  for n in "$c c0" "$r1 r1a" "$r1 r1b" "$r2 r2a" "$r2 r2b" "$s s0"; do
    read -r ns dev <<<"$n"
    ip -n "$ns" link set "$dev" up
  done

  ip -n $c route add default via 10.13.1.1
  ip -n $c -6 route add default via fd13:1::1
  ip -n $r1 route add default via 10.13.2.2
  ip -n $r1 -6 route add default via fd13:2::2
  ip -n $r2 route add 10.13.1.0/24 via 10.13.2.1
  ip -n $r2 -6 route add fd13:1::/64 via fd13:2::1
  ip -n $r2 route add default via 10.13.3.2
  ip -n $r2 -6 route add default via fd13:3::2
  ip -n $r2 route add unreachable 10.13.9.0/24
  ip -n $r2 -6 route add unreachable fd13:9::/64
  ip -n $s route add default via 10.13.3.1
  ip -n $s -6 route add default via fd13:3::1

  ip netns exec $s nft -f - <<'EOF'
table inet zc_icmp {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr 10.13.3.3 icmp type echo-request drop
    ip6 daddr fd13:3::3 icmpv6 type echo-request drop
    ip daddr 10.13.3.4 icmp type echo-request numgen inc mod 10 { 3, 6, 9 } drop
    ip6 daddr fd13:3::4 icmpv6 type echo-request numgen inc mod 10 { 3, 6, 9 } drop
  }
}
EOF

  # Ready when the server answers over both families (neighbours resolved on every link).
  local ok=0 i
  for ((i = 0; i < 50; i++)); do
    if ip netns exec $c ping -q -n -c 1 -W 1 10.13.3.2 >/dev/null 2>&1 &&
       ip netns exec $c ping -q -n -6 -c 1 -W 1 fd13:3::2 >/dev/null 2>&1; then
      ok=1
      break
    fi
    sleep 0.1
  done
  [ "$ok" = 1 ] || { echo "icmp_topology: the path did not come up" >&2; exit 125; }
  # What the readiness pings taught the client about the path goes.
  ip -n $c route flush cache
  ip -n $c -6 route flush cache
  trap - ERR

  local rc=0
  set +e
  ip netns exec $c env ZC_ICMP_LINK_MTU="$mtu" ZC_ICMP_SERVER_NS=$s "$@"
  rc=$?
  set -e
  exit "$rc"
}

if [ "${1:-}" = "--inside" ]; then
  shift
  inside "$@"
fi

mtu=1500
group="1 0"
while [ $# -gt 0 ]; do
  case "$1" in
    --link-mtu) [ $# -ge 2 ] || usage; mtu=$2; shift 2 ;;
    --ping-group) [ $# -ge 2 ] || usage; group=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -gt 0 ] || usage
if [ "$(id -u)" -ne 0 ]; then
  echo "icmp_topology: needs root (network namespaces); skipped" >&2
  exit 77
fi
for tool in ip nft unshare; do
  command -v "$tool" >/dev/null || { echo "icmp_topology: $tool is missing (scripts/setup); skipped" >&2; exit 77; }
done
exec unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private -- \
  bash "$self" --inside "$mtu" "$group" -- "$@"
