#!/usr/bin/env bash
# The Linux interface scan (zc_ifscan_bench) against `ip -j addr` + `ip -j route`, in
# network namespaces of its own (nothing leaves them):
#   - the simulated client of tests/collectors/ifscan_topology.sh;
#   - namespaces with 10, 100 and 300 interfaces (veth pairs inside the namespace, each end
#     with an IPv4 and an IPv6 address, so every one is kept).
# Each line gives the scan as the program runs it (the kernel's link dump), the scan reading
# every property from /sys file by file (the fixture trees' reader, and the scan as it was
# before the dump) and ip; each checks that both scans write the same JSON records.
# The cost per extra interface is the slope between 10 and 300 interfaces, which leaves out
# what does not grow with them (ip's process start, the scan's fixed work); the target is at
# most 1.2 times ip's slope.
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
  exec "$bench" "$reps"
fi

run() { bash "$root/tests/e2e/zc-netns-run" --no-server -- "$@"; }
# A field of the bench's line: "name=value".
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

echo "interface scan vs ip -j addr + ip -j route ($reps runs each; ms as min/median/max)"
fmt='%-16s %5s %8s  %-26s %-26s %-26s\n'
printf "$fmt" "" kept "records" "scan (link dump)" "scan (sysfs files)" "ip addr + ip route"
status=0
show() {
  local label=$1 line=$2
  [ "$(field "$line" records_equal)" = yes ] || status=1
  local s f i
  s="$(field "$line" scan_min_ms)/$(field "$line" scan_median_ms)/$(field "$line" scan_max_ms)"
  f="$(field "$line" files_min_ms)/$(field "$line" files_median_ms)/$(field "$line" files_max_ms)"
  i="$(field "$line" ip_min_ms)/$(field "$line" ip_median_ms)/$(field "$line" ip_max_ms)"
  printf "$fmt" "$label" "$(field "$line" kept)" \
    "$([ "$(field "$line" records_equal)" = yes ] && echo equal || echo DIFFER)" "$s" "$f" "$i"
}
line=$(run bash "$root/tests/collectors/ifscan_topology.sh" "$bench" "$reps") || true
show client "$line"
declare -A lines
for count in 10 100 300; do
  lines[$count]=$(run env ZC_IFSCAN_INNER=many bash "$0" "$build" "$reps" "$count") || true
  show "$count interfaces" "${lines[$count]}"
done

# The slope per extra interface, in microseconds, from the minima, medians and maxima.
slope() {
  local key=$1 stat=$2
  awk -v a="$(field "${lines[10]}" "${key}_${stat}_ms")" -v b="$(field "${lines[300]}" "${key}_${stat}_ms")" \
    'BEGIN { printf "%.1f", (b - a) * 1000 / 290 }'
}
echo
echo "cost per extra interface, 10 to 300 interfaces (us; min/median/max):"
for stat in min median max; do
  ours=$(slope scan $stat) files=$(slope files $stat) ip=$(slope ip $stat)
  printf '  %-6s scan %7s  sysfs files %7s  ip %7s  scan/ip %5s  sysfs/ip %5s\n' "$stat" "$ours" "$files" "$ip" \
    "$(awk -v a="$ours" -v b="$ip" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="$files" -v b="$ip" 'BEGIN { printf "%.2f", a / b }')"
done
[ "$status" = 0 ] || echo "the two scans wrote different records" >&2
exit "$status"
