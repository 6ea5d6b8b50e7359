#!/usr/bin/env bash
# simnet_bench.sh [RUNS]
#
# The simulated home network (tests/e2e/zc-simnet) as a whole process:
#   1. set-up (start of the tool until the command runs on the computer) and teardown
#      (end of the command until the tool has exited), RUNS times, default and with
#      every option at once (targets: under 1.5 s each);
#   2. ten topologies built side by side, each doing a real exchange (a DNS answer from
#      its router, HTTPS to its fake check server, a ping of its public target);
#   3. the tbf-shaped provider hop measured by iperf3 at 20, 100 and 500 mbit (each way).
# Needs root; everything runs inside namespaces the tool makes, nothing leaves the machine.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
simnet=$root/tests/e2e/zc-simnet
runs=${1:-10}
[ "$(id -u)" -eq 0 ] || { echo "simnet_bench: needs root" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ns() { echo "${EPOCHREALTIME/./}"; }   # microseconds

stats() {   # name, then microsecond values
  local name=$1; shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '
    { v[NR] = $1 / 1e6 }
    END { printf "  %-10s median %.3f s  min %.3f s  max %.3f s  (%d runs)\n", name, v[int((NR + 1) / 2)], v[1], v[NR], NR }'
}

measure() {   # label, then zc-simnet options
  local label=$1; shift
  local -a setup=() teardown=()
  local i t0 t1 t2 t3
  for ((i = 0; i < runs; i++)); do
    t0=$(ns)
    bash "$simnet" "$@" -- sh -c 'date +%s%6N > "$0/start"; date +%s%6N > "$0/end"' "$work" \
      >"$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
    t3=$(ns)
    t1=$(cat "$work/start") t2=$(cat "$work/end")
    setup+=($((t1 - t0))) teardown+=($((t3 - t2)))
  done
  echo "$label"
  stats set-up "${setup[@]}"
  stats teardown "${teardown[@]}"
}

echo "== set-up and teardown (target: under 1.5 s each)"
measure "default topology:"
measure "every option (--second-interface --ipv6-tunnel --resolver2 plain --down 50mbit --up 50mbit):" \
  --second-interface --ipv6-tunnel --resolver2 plain --down 50mbit --up 50mbit

echo "== ten topologies side by side"
t0=$(ns)
pids=()
for i in $(seq 10); do
  bash "$simnet" -- sh -c '
    python3 - <<EOF || exit 1
import socket, struct
q = struct.pack("!HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x06zelvra\x04test\x00" + struct.pack("!HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2); s.connect(("192.168.1.1", 53)); s.send(q)
r = s.recv(512); assert r[3] & 15 == 0 and r[-4:] == socket.inet_aton("203.0.113.10"), r
EOF
    curl -sS --max-time 5 --cacert "$ZC_TEST_CA" "$ZC_TEST_SERVER/v1/ping" | grep -q pong &&
    python3 -c "
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP); s.settimeout(2)
b = struct.pack(\"!BBHHH\", 8, 0, 0, 9, 1) + b\"zc\"
c = sum(struct.unpack(\"!%dH\" % (len(b) // 2), b)); c = (c >> 16) + (c & 0xFFFF); c = ~(c + (c >> 16)) & 0xFFFF
s.sendto(b[:2] + struct.pack(\"!H\", c) + b[4:], (\"1.1.1.1\", 0)); s.recvfrom(100)"' >"$work/par.$i" 2>&1 &
  pids+=($!)
done
ok=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then ok=$((ok + 1)); else echo "  run $((i + 1)) failed:"; sed 's/^/    /' "$work/par.$((i + 1))"; fi
done
t1=$(ns)
printf '  %d of 10 topologies worked side by side; wall time %.3f s for all ten\n' "$ok" "$(echo "($t1 - $t0) / 1000000" | bc -l)"

echo "== shaped provider hop vs iperf3 (rate configured with --down/--up, tbf queue 20ms)"
echo "   (tbf counts whole frames: a full TCP segment carries 1448 of 1514 bytes, 95.6 %)"
for rate in 20 100 500; do
  bash "$simnet" --no-server --down "${rate}mbit" --up "${rate}mbit" -- sh -c '
    rate=$0
    for dir in down up; do
      $ZC_SIMNET ctl exec server iperf3 -s -1 -B "$ZC_SIMNET_SERVER_ADDR4" >/dev/null 2>&1 &
      $ZC_SIMNET ctl wait-port server tcp 5201
      flag=""; [ "$dir" = down ] && flag=-R
      bps=$(iperf3 -c "$ZC_SIMNET_SERVER_ADDR4" -t 5 -O 1 -J $flag | python3 -c "import json,sys; print(json.load(sys.stdin)[\"end\"][\"sum_received\"][\"bits_per_second\"])")
      wait
      python3 -c "import sys; r, b, d = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]; print(\"  %4d mbit %-4s iperf3 %7.2f mbit/s  (%.1f %% of the rate)\" % (r, d, b / 1e6, 100 * b / (r * 1e6)))" "$rate" "$bps" "$dir"
    done' "$rate"
done
