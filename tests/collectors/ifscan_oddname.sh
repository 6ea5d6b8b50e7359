#!/usr/bin/env bash
# An interface whose name is not UTF-8 (Linux allows any bytes but '/', NUL and blanks),
# in the current network namespace, which must be one the test made (run under
# tests/e2e/zc-netns-run). Then runs the given command in it.
#
#   eth\xff0  192.168.60.2/24 2001:db8:60::2/64, IPv4 default via 192.168.60.1, IPv6 default
#             via fe80::1; /etc/resolv.conf names 192.168.60.1 (a bind mount of this mount
#             namespace only)
#   oddpeer   its veth peer, link-local only, with 10.61.0.2/24 under the label oddpeer:1
# Nothing answers on the gateways' addresses and nothing leaves the namespace.
set -euo pipefail
: "${ZC_TEST_DIR:?run this inside tests/e2e/zc-netns-run}"
dir="$ZC_TEST_DIR/oddname"
mkdir -p "$dir"
odd=$'eth\xff0'
ip link add "$odd" index 60 type veth peer name oddpeer index 61
for end in "$odd" oddpeer; do
  sysctl -qw "net.ipv6.conf.$end.accept_dad=0" "net.ipv6.conf.$end.accept_ra=0"
  ip link set "$end" up
done
ip addr add 192.168.60.2/24 dev "$odd"
ip addr add 2001:db8:60::2/64 dev "$odd" nodad
ip addr add 10.61.0.2/24 dev oddpeer label oddpeer:1
ip route add default via 192.168.60.1 dev "$odd" metric 100
ip -6 route add default via fe80::1 dev "$odd" metric 1024
for _ in $(seq 1 300); do
  [ "$(cat "/sys/class/net/$odd/operstate")" = up ] && break
  sleep 0.01
done
printf 'nameserver 192.168.60.1\nsearch odd.test\n' >"$dir/resolv.conf"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
export ZC_IFSCAN_ODDNAME=1
"$@"
