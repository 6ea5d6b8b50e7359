#!/usr/bin/env bash
# icmp_topology.sh [--link-mtu N] [--ping-group "LOW HIGH"] [--hops N] [--link-delay US --delayer PATH]
#                  -- COMMAND [ARGS...]
#
# Builds a routed path of network namespaces and runs COMMAND in the client's. By default the
# server is three hops away:
#
#   client c0 ---- r1a R1 r1b ==== r2a R2 r2b ---- s0 server
#   10.13.1.2   10.13.1.1  10.13.2.1  10.13.2.2  10.13.3.1   10.13.3.2
#   fd13:1::2   fd13:1::1  fd13:2::1  fd13:2::2  fd13:3::1   fd13:3::2
#
# --hops N (3 to 30) puts the server N hops away, behind routers R1 to R(N-1) in a row: link K
# (10.13.K.0/24, fd13:K::/64) joins R(K-1) at .1 and RK at .2 (link 1: the client at .2 and R1
# at .1; link N: R(N-1) at .1 and the server at .2), so hop K answers from 10.13.K.2 (hop 1
# from 10.13.1.1) and the server is 10.13.N.2 and fd13:N::2. Router RK's namespace is zc13-rK.
#
# The R1-R2 link (====) has the MTU of --link-mtu (default 1500). The server also holds
#   10.13.N.3, fd13:N::3   drops every echo request addressed to it
#   10.13.N.4, fd13:N::4   drops 3 of every 10 echo requests (any 10 in a row)
#   1.1.1.1, 2606:4700:4700::1111 on its loopback (the public target: it exists only here)
# and, on paths shorter than 9 hops, the last router answers 10.13.9.0/24 and fd13:9::/64 with
# "unreachable". ICMP rate limits are off everywhere. --ping-group sets the client's
# net.ipv4.ping_group_range (default "1 0": no datagram ICMP sockets).
#
# --link-delay US delays every frame on every link by US microseconds each way, so that each
# hop adds 2 x US to the round trip (this kernel has no netem): each link is cut in two in a
# namespace of its own, zc13-delay, where the program that --delayer names (the zc_link_delay
# test helper, tests/e2e/link_delay.cpp) repeats the frames.
#
# COMMAND sees ZC_ICMP_LINK_MTU, ZC_ICMP_HOPS, ZC_ICMP_SERVER (the server's IPv4 address) and
# ZC_ICMP_SERVER_NS, and may reach the other namespaces with `ip netns exec zc13-...`.
#
# Everything lives in a new network, mount and PID namespace (with a private /run for the
# named namespaces), so nothing reaches the machine's network and nothing outlives the run:
# when COMMAND ends, or this script is killed, the namespaces go with it. Needs root; exits
# with 77 (a CTest skip) otherwise, 125 when the setup failed, else with COMMAND's code.
set -euo pipefail

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"

usage() {
  echo "usage: icmp_topology.sh [--link-mtu N] [--ping-group \"LOW HIGH\"] [--hops N]" \
       "[--link-delay US --delayer PATH] -- COMMAND [ARGS...]" >&2
  exit 2
}

inside() {
  local mtu=$1 group=$2 hops=$3 delay=$4 delayer=$5
  shift 6
  trap 'echo "icmp_topology: setup failed (line $LINENO)" >&2; exit 125' ERR
  # The named namespaces' mount points live on a /run of our own.
  mount -t tmpfs -o mode=0755,size=16m zc-icmp-run /run
  mkdir -p /run/netns
  ip link set lo up

  local c=zc13-client s=zc13-server d=zc13-delay n k
  local -a node=("$c")  # node K is at the server's end of link K
  for ((k = 1; k < hops; k++)); do node+=("zc13-r$k"); done
  node+=("$s")
  cleanup() {
    for n in "${node[@]}" $d; do ip netns del "$n" 2>/dev/null || true; done
  }
  trap cleanup EXIT
  for n in "${node[@]}"; do
    ip netns add "$n"
    ip -n "$n" link set lo up
    ip netns exec "$n" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
      net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_ratemask=0 net.ipv6.icmp.ratelimit=0
  done
  for ((k = 1; k < hops; k++)); do
    ip netns exec "${node[k]}" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  done
  ip netns exec $c sysctl -qw net.ipv4.ping_group_range="$group"
  if [ "$delay" -gt 0 ]; then
    # The cut ends carry frames only: no addresses, no IPv6, nothing the kernel answers itself.
    ip netns add $d
    ip netns exec $d sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  fi

  # Link K: the names and host parts of its ends (left toward the client, right toward the server).
  lname() { if [ "$1" = 1 ]; then echo c0; else echo "r$(($1 - 1))b"; fi; }
  rname() { if [ "$1" = "$hops" ]; then echo s0; else echo "r$1a"; fi; }
  lhost() { if [ "$1" = 1 ]; then echo 2; else echo 1; fi; }
  rhost() { if [ "$1" = 1 ]; then echo 1; else echo 2; fi; }
  local l r lmtu dev left right
  for ((k = 1; k <= hops; k++)); do
    l=$(lname $k)
    r=$(rname $k)
    left=${node[k - 1]}
    right=${node[k]}
    lmtu=1500
    [ "$k" != 2 ] || lmtu=$mtu
    # Explicit, distinct interface indexes: without them the first IPv6 packet over a pair
    # waits about a second here.
    if [ "$delay" -gt 0 ]; then
      ip link add "$l" index $((1299 + 2 * k)) netns "$left" type veth \
        peer name "d${k}a" index $((1399 + 2 * k)) netns $d
      ip link add "d${k}b" index $((1400 + 2 * k)) netns $d type veth \
        peer name "$r" index $((1300 + 2 * k)) netns "$right"
      for dev in "d${k}a" "d${k}b"; do
        ip -n $d link set "$dev" mtu "$lmtu"
        ip -n $d link set "$dev" up
      done
    else
      ip link add "$l" index $((1299 + 2 * k)) netns "$left" type veth \
        peer name "$r" index $((1300 + 2 * k)) netns "$right"
    fi
    ip -n "$left" link set "$l" mtu "$lmtu"
    ip -n "$right" link set "$r" mtu "$lmtu"
    ip -n "$left" addr add "10.13.$k.$(lhost $k)/24" dev "$l"
    ip -n "$left" addr add "fd13:$k::$(lhost $k)/64" dev "$l" nodad
    ip -n "$right" addr add "10.13.$k.$(rhost $k)/24" dev "$r"
    ip -n "$right" addr add "fd13:$k::$(rhost $k)/64" dev "$r" nodad
    ip -n "$left" link set "$l" up
    ip -n "$right" link set "$r" up
  done
  ip -n $s addr add "10.13.$hops.3/32" dev s0
  ip -n $s addr add "10.13.$hops.4/32" dev s0
  ip -n $s addr add "fd13:$hops::3/128" dev s0 nodad
  ip -n $s addr add "fd13:$hops::4/128" dev s0 nodad
  ip -n $s addr add 1.1.1.1/32 dev lo
  ip -n $s addr add 2606:4700:4700::1111/128 dev lo nodad

  if [ "$delay" -gt 0 ]; then
    local -a ends=()
    for ((k = 1; k <= hops; k++)); do ends+=("d${k}a" "d${k}b"); done
    ip netns exec $d "$delayer" "$delay" "${ends[@]}" </dev/null >/run/zc-link-delay.log 2>&1 &
  fi

  # Each router sends the links behind it back toward the client and everything else onward.
  ip -n $c route add default via 10.13.1.1
  ip -n $c -6 route add default via fd13:1::1
  local j ns
  for ((k = 1; k < hops; k++)); do
    ns=${node[k]}
    for ((j = 1; j < k; j++)); do
      ip -n "$ns" route add "10.13.$j.0/24" via "10.13.$k.1"
      ip -n "$ns" -6 route add "fd13:$j::/64" via "fd13:$k::1"
    done
    ip -n "$ns" route add default via "10.13.$((k + 1)).2"
    ip -n "$ns" -6 route add default via "fd13:$((k + 1))::2"
  done
  if [ "$hops" -lt 9 ]; then
    # IPv4 through nftables: the kernel's own answer for an unreachable route is held to one a
    # second after a burst of five by a host-wide setting (net.ipv4.route.error_cost), so a trace
    # right after another would find the router silent.
    ip netns exec "${node[hops - 1]}" nft -f - <<'NFT'
table ip zc_icmp {
  chain prerouting {
    type filter hook prerouting priority 0; policy accept;
    ip daddr 10.13.9.0/24 reject with icmp type host-unreachable
  }
}
NFT
    ip -n "${node[hops - 1]}" -6 route add unreachable fd13:9::/64
  fi
  ip -n $s route add default via "10.13.$hops.1"
  ip -n $s -6 route add default via "fd13:$hops::1"

  ip netns exec $s nft -f - <<NFT
table inet zc_icmp {
  chain input {
    type filter hook input priority 0; policy accept;
    ip daddr 10.13.$hops.3 icmp type echo-request drop
    ip6 daddr fd13:$hops::3 icmpv6 type echo-request drop
    ip daddr 10.13.$hops.4 icmp type echo-request numgen inc mod 10 { 3, 6, 9 } drop
    ip6 daddr fd13:$hops::4 icmpv6 type echo-request numgen inc mod 10 { 3, 6, 9 } drop
  }
}
NFT

  # Ready when the server answers over both families (neighbours resolved on every link).
  local ok=0 i
  for ((i = 0; i < 50; i++)); do
    if ip netns exec $c ping -q -n -c 1 -W 1 "10.13.$hops.2" >/dev/null 2>&1 &&
       ip netns exec $c ping -q -n -6 -c 1 -W 1 "fd13:$hops::2" >/dev/null 2>&1; then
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
  ip netns exec $c env ZC_ICMP_LINK_MTU="$mtu" ZC_ICMP_HOPS="$hops" ZC_ICMP_SERVER="10.13.$hops.2" \
    ZC_ICMP_SERVER_NS=$s "$@"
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
hops=3
delay=0
delayer=
while [ $# -gt 0 ]; do
  case "$1" in
    --link-mtu) [ $# -ge 2 ] || usage; mtu=$2; shift 2 ;;
    --ping-group) [ $# -ge 2 ] || usage; group=$2; shift 2 ;;
    --hops) [ $# -ge 2 ] || usage; hops=$2; shift 2 ;;
    --link-delay) [ $# -ge 2 ] || usage; delay=$2; shift 2 ;;
    --delayer) [ $# -ge 2 ] || usage; delayer=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -gt 0 ] || usage
{ [[ "$hops" =~ ^[0-9]+$ ]] && [ "$hops" -ge 3 ] && [ "$hops" -le 30 ] && [[ "$delay" =~ ^[0-9]+$ ]]; } || usage
if [ "$delay" -gt 0 ] && [ ! -x "$delayer" ]; then
  echo "icmp_topology: --link-delay needs --delayer PATH (the zc_link_delay test helper)" >&2
  exit 2
fi
[ -z "$delayer" ] || delayer=$(realpath "$delayer")
if [ "$(id -u)" -ne 0 ]; then
  echo "icmp_topology: needs root (network namespaces); skipped" >&2
  exit 77
fi
for tool in ip nft unshare; do
  command -v "$tool" >/dev/null || { echo "icmp_topology: $tool is missing (scripts/setup); skipped" >&2; exit 77; }
done
exec unshare --net --mount --pid --fork --kill-child --mount-proc --propagation private -- \
  bash "$self" --inside "$mtu" "$group" "$hops" "$delay" "${delayer:-none}" -- "$@"
