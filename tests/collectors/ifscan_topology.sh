#!/usr/bin/env bash
# Builds a small home network around the current network namespace, which must be one the
# test made (run under tests/e2e/zc-netns-run: own network, mount and PID namespaces and a
# private /sys). Then runs the given command in it.
#
#   client (this namespace)                 router (a namespace of its own)
#   veth0 192.168.50.2/24 2001:db8:50::2 -- rveth0 192.168.50.1, .3-.6, fe80::53 (MAC 02:5a:c0:00:00:01)
#   veth1 10.77.0.2/24                   -- rveth1 10.77.0.1, fe80::1 (MAC 02:5a:c0:00:00:11)
#   veth2 link-local only                -- rveth2
#   tun0  2001:db8:77::2/64, a tunnel held open by a process of ours, carrying the IPv6
#         default route and a default route without next hop (0.0.0.0)
#
# Default routes: IPv4 via 192.168.50.1 (metric 100), via 10.77.0.1 (metric 500), dev tun0
# (metric 900); IPv6 dev tun0 (metric 1024), via fe80::1 dev veth1 (metric 2048).
# /etc/resolv.conf names six servers (one link-local) and /etc/hosts has 150 custom
# entries; both are bind mounts in this mount namespace only. The router answers nothing
# beyond its own addresses and has no route out, so nothing leaves the namespaces.
set -euo pipefail
: "${ZC_TEST_DIR:?run this inside tests/e2e/zc-netns-run}"
dir="$ZC_TEST_DIR/ifscan"
mkdir -p "$dir"

# The router: a network namespace held by a sleeping process of ours. The harness's PID
# namespace ends it, and with it the namespace, when the test ends.
unshare --net sleep 1000000 &
router=$!
mine=$(readlink /proc/self/ns/net)
for _ in $(seq 1 200); do
  [ "$(readlink /proc/$router/ns/net 2>/dev/null)" != "$mine" ] && break
  sleep 0.01
done
r() { nsenter --net --target "$router" -- "$@"; }

r ip link set lo up
for i in 0 1 2; do
  ip link add veth$i index $((40 + 2 * i)) type veth peer name rveth$i index $((41 + 2 * i))
  ip link set rveth$i netns "$router"
  sysctl -qw net.ipv6.conf.veth$i.accept_dad=0 net.ipv6.conf.veth$i.accept_ra=0
  r sysctl -qw net.ipv6.conf.rveth$i.accept_dad=0
done
r ip link set rveth0 address 02:5a:c0:00:00:01
r ip link set rveth1 address 02:5a:c0:00:00:11
r ip link set rveth2 address 02:5a:c0:00:00:21
r ip addr add 192.168.50.1/24 dev rveth0
# The resolvers' addresses belong to the router, which refuses every query at once (no
# listener, no ICMP rate limit), so lookups in this namespace fail fast.
for i in 3 4 5 6; do r ip addr add 192.168.50.$i/24 dev rveth0; done
r ip addr add fe80::53/64 dev rveth0 nodad
r sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
r ip addr add 2001:db8:50::1/64 dev rveth0 nodad
r ip addr add 10.77.0.1/24 dev rveth1
r ip addr add fe80::1/64 dev rveth1 nodad
for i in 0 1 2; do r ip link set rveth$i up; done

ip addr add 192.168.50.2/24 dev veth0
ip addr add 2001:db8:50::2/64 dev veth0 nodad
ip addr add 10.77.0.2/24 dev veth1
for i in 0 1 2; do ip link set veth$i up; done

# The tunnel: a tun device exists while a process holds it open.
python3 - <<'PY' &
import fcntl, os, struct, time
fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, 0x400454CA, struct.pack("16sH", b"tun0", 0x0001 | 0x1000))  # TUNSETIFF: IFF_TUN | IFF_NO_PI
open(os.environ["ZC_TEST_DIR"] + "/ifscan/tun.ready", "w").close()
while True:
    os.read(fd, 65536)
PY
for _ in $(seq 1 300); do [ -e "$dir/tun.ready" ] && break; sleep 0.01; done
sysctl -qw net.ipv6.conf.tun0.accept_dad=0
ip addr add 2001:db8:77::2/64 dev tun0 nodad
ip link set tun0 up

ip route add default via 192.168.50.1 dev veth0 metric 100
ip route add default via 10.77.0.1 dev veth1 metric 500
ip route add default dev tun0 metric 900
ip -6 route add default dev tun0 metric 1024
ip -6 route add default via fe80::1 dev veth1 metric 2048

# Wait until the links carry traffic.
for _ in $(seq 1 300); do
  up=1
  for i in 0 1 2; do [ "$(cat /sys/class/net/veth$i/operstate)" = up ] || up=0; done
  [ "$up" = 1 ] && break
  sleep 0.01
done

# The resolver file and the hosts file, for this mount namespace only.
cat > "$dir/resolv.conf" <<CONF
# six servers: the scan keeps four
nameserver 192.168.50.1
nameserver fe80::53%veth0
nameserver 192.168.50.3
nameserver 192.168.50.4
nameserver 192.168.50.5
nameserver 192.168.50.6
search home.test
CONF
{
  cat /etc/hosts
  for i in $(seq 1 150); do echo "10.99.$((i / 250)).$((i % 250)) custom$i.test"; done
} > "$dir/hosts"
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mount --bind "$dir/hosts" /etc/hosts
# A DHCP lease of systemd-networkd for veth0, where the machine has networkd's folder.
if [ -d /run/systemd/netif/leases ]; then
  mkdir -p "$dir/leases"
  printf 'ADDRESS=192.168.50.2\nSERVER_ADDRESS=192.168.50.1\n' >"$dir/leases/$(cat /sys/class/net/veth0/ifindex)"
  mount --bind "$dir/leases" /run/systemd/netif/leases
  export ZC_IFSCAN_LEASE=1
fi

# The IPv6 neighbour on veth1 learns the router's address from one datagram.
python3 -c 'import socket; s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.sendto(b"x", ("fe80::1", 9, 0, socket.if_nametoindex("veth1")))' || true
for _ in $(seq 1 100); do
  ip -6 neigh show dev veth1 | grep -q 'lladdr' && break
  sleep 0.01
done

export ZC_IFSCAN_TOPOLOGY=1
"$@"
