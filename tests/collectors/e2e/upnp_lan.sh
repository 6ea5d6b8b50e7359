#!/usr/bin/env bash
# upnp_lan.sh PEER TEST_BINARY [GTEST ARGS...]
# A home LAN for the UPnP check, inside the namespace of zc-netns-run (--no-server): this
# namespace is the computer (lan0, 192.168.77.2/24) and a child network namespace is the
# router (lan1, 192.168.77.1/24 and .3/24; wan0 with a public-looking address that exists only
# in here). PEER is "fake" (tests/e2e/fake_upnp.py) or "miniupnpd" (Debian's daemon).
set -euo pipefail
peer=$1 test_binary=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
e2e=$(cd "$here/../../e2e" && pwd)
dir=${ZC_TEST_DIR:?run this inside zc-netns-run}/upnp
mkdir -p "$dir"

# The router: a network namespace held open by a sleeping child of ours.
unshare --net sleep infinity &
router=$!
trap 'kill "$router" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ "$(readlink /proc/$router/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.01
done
in_router() { nsenter --net="/proc/$router/ns/net" "$@"; }

ip link add lan0 index 20 type veth peer name lan1 index 21 netns "$router"
ip addr add 192.168.77.2/24 dev lan0
ip link set lan0 up multicast on
ip route add default via 192.168.77.1 dev lan0 2>/dev/null || true
in_router ip link set lo up
in_router ip addr add 192.168.77.1/24 dev lan1
in_router ip addr add 192.168.77.3/24 dev lan1
in_router ip link set lan1 up multicast on
in_router ip link add wan0 index 22 type veth peer name wan1 index 23
in_router ip link set wan1 up
in_router ip addr add 84.17.0.2/24 dev wan0
in_router ip link set wan0 up
in_router ip route add default dev wan0

export ZC_UPNP_FAULTS="$dir/faults.json" ZC_UPNP_LOG="$dir/peer.log" ZC_UPNP_PEER="$peer"
: > "$ZC_UPNP_FAULTS"
: > "$ZC_UPNP_LOG"
case "$peer" in
  fake)
    in_router python3 "$e2e/fake_upnp.py" --lan 192.168.77.1 --extra 192.168.77.3 --port 5000 \
      --faults "$ZC_UPNP_FAULTS" --log "$ZC_UPNP_LOG" --ready-file "$dir/ready" \
      </dev/null >"$dir/peer.out" 2>&1 &
    ;;
  miniupnpd)
    command -v miniupnpd >/dev/null || { echo "miniupnpd is not installed"; exit 77; }
    cat > "$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=lan1
http_port=5000
ext_ip=84.17.0.2
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
notify_interval=60
uuid=3e4d0b6c-8a61-4b5e-9f21-7c2d6a9e0f11
friendly_name=Test router
model_number=2.3
bitrate_up=40000000
bitrate_down=250000000
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
    in_router miniupnpd -d -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" \
      </dev/null >"$dir/peer.out" 2>&1 &
    ;;
  *) echo "unknown peer $peer" >&2; exit 2 ;;
esac
# Wait until the router's HTTP port listens.
for _ in $(seq 1 200); do
  in_router ss -Hltn 2>/dev/null | grep -q ':5000\b' && break
  sleep 0.025
done
if ! in_router ss -Hltn | grep -q ':5000\b'; then
  echo "the UPnP peer did not start:" >&2
  cat "$dir/peer.out" >&2
  exit 125
fi
status=0
"$test_binary" "$@" || status=$?
[ "$status" = 0 ] || { echo "--- peer output"; cat "$dir/peer.out"; } >&2
exit "$status"
