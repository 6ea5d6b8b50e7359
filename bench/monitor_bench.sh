#!/usr/bin/env bash
# bench/monitor_bench.sh [BUILD_DIR]
#
# Monitor mode's cost over a day (targets: under 2 s of CPU per hour and under 20 MB at
# 86,400 samples per target; the status refresh at 24 h of samples under 5 ms):
#   a 10-minute six-target watch on the simulated timeline, extrapolated to 24 h;
#   six recorders holding 24 h of samples: memory, one status refresh, the result;
#   a real six-target watch with the ICMP engine on loopback addresses of a namespace of
#   its own (root; the public address 1.1.1.1 exists only inside it), extrapolated per hour,
#   beside its peer: six `ping -n -i 1` processes on the same six targets (target: our CPU
#   per echo at most 0.8 times theirs), and the system calls per echo of both (strace -c -f
#   attached for a window of the steady state, the echoes counted as the send calls in it).
#
# ZC_MONITOR_BENCH_SECONDS (default 60): length of each measured watch;
# ZC_MONITOR_BENCH_ROUNDS (default 3): peer and ours, taken in turn, this many times;
# ZC_MONITOR_BENCH_STRACE_SECONDS (default 20): the window of the system-call count.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
bin=$build/bench/monitor_bench
seconds=${ZC_MONITOR_BENCH_SECONDS:-60}
rounds=${ZC_MONITOR_BENCH_ROUNDS:-3}
window=${ZC_MONITOR_BENCH_STRACE_SECONDS:-20}

# The six targets of monitor_bench's real watch: router (both families), the two check
# servers, the public address, DNS.
targets=(127.0.0.2 ::1 127.0.0.4 fd00:53::1 1.1.1.1 127.0.0.5)

# Six ping processes for $2 seconds: prints "CPU_SECONDS ECHOES" (their CPU from the shell's
# account of its waited-for children, the echoes from their summaries).
peer_watch() {
  local dir=$1 length=$2 i
  (
    for i in "${!targets[@]}"; do ping -n -i 1 -w "$length" "${targets[$i]}" >"$dir/ping.$i" 2>&1 & done
    wait
    times
  ) >"$dir/ping.times"
  local cpu echoes
  cpu=$(sed -n 2p "$dir/ping.times" | awk '{ n = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); n += p[1] * 60 + p[2] } printf "%.4f", n }')
  echoes=$(cat "$dir"/ping.[0-9] | sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' | awk '{ n += $1 } END { print n + 0 }')
  echo "$cpu $echoes"
}

# Our watch for `seconds`: prints "CPU_SECONDS ECHOES".
our_watch() {
  local out
  out=$("$bin" real "$seconds")
  awk '$1 == "real_cpu" { cpu = $2 } $1 == "real_echoes" { sent = $2 } END { printf "%.4f %d\n", cpu, sent }' <<<"$out"
}

# System calls and send calls of the processes `pids` over `window` seconds: "CALLS SENDS".
strace_window() {
  local file=$1
  shift
  local -a args=()
  local p
  for p in "$@"; do args+=(-p "$p"); done
  timeout -s INT "$window" strace -c -f -o "$file" "${args[@]}" 2>/dev/null || true
  # strace -c: "% time, seconds, usecs/call, calls, [errors,] syscall".
  awk '$NF == "total" { calls = $4 }
       $NF == "sendto" || $NF == "sendmsg" || $NF == "sendmmsg" { sends += $4 }
       END { printf "%d %d\n", calls, sends }' "$file"
}

stats() {  # min median max of the numbers on stdin
  sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "min %.4f median %.4f max %.4f", v[1], m, v[NR] }'
}

if [ "${2:-}" = "--inside" ]; then
  ip addr add 1.1.1.1/32 dev lo
  "$bin" real "$seconds"
  command -v ping >/dev/null && command -v strace >/dev/null || {
    echo "the comparison needs iputils ping and strace (scripts/setup installs them)" >&2
    exit 1
  }
  dir=${ZC_TEST_DIR:-$(mktemp -d)}
  : >"$dir/peer.per_echo"
  : >"$dir/ours.per_echo"
  : >"$dir/ratio"
  echo "== beside six 'ping -n -i 1' on the same targets, ${rounds} rounds of ${seconds} s, taken in turn"
  # A process's start (exec, libraries, socket set-up) is no part of a watch's cost per echo:
  # the peer's steady cost is the difference between a long and a short run of the six.
  for ((r = 1; r <= rounds; r++)); do
    read -r scpu sechoes < <(peer_watch "$dir" 3)
    read -r pcpu pechoes < <(peer_watch "$dir" "$seconds")
    read -r ocpu oechoes < <(our_watch)
    whole=$(awk "BEGIN { printf \"%.2f\", $pcpu * 1e6 / $pechoes }")
    pper=$(awk "BEGIN { printf \"%.2f\", ($pcpu - $scpu) * 1e6 / ($pechoes - $sechoes) }")
    oper=$(awk "BEGIN { printf \"%.2f\", $ocpu * 1e6 / $oechoes }")
    ratio=$(awk "BEGIN { printf \"%.3f\", $oper / $pper }")
    echo "$pper" >>"$dir/peer.per_echo"
    echo "$oper" >>"$dir/ours.per_echo"
    echo "$ratio" >>"$dir/ratio"
    echo "round $r: ping ${pcpu} s for ${pechoes} echoes (${whole} us/echo with their start; ${pper} us/echo steady, less a ${sechoes}-echo run's ${scpu} s); ours ${ocpu} s for ${oechoes} echoes (${oper} us/echo); ratio ${ratio}"
  done
  echo "peer_cpu_per_echo_us $(stats <"$dir/peer.per_echo")"
  echo "ours_cpu_per_echo_us $(stats <"$dir/ours.per_echo")"
  echo "ratio $(stats <"$dir/ratio")"
  median_ratio=$(stats <"$dir/ratio" | awk '{ print $4 }')
  if awk "BEGIN { exit !($median_ratio <= 0.8) }"; then
    echo "  target met: CPU per echo at most 0.8 times six ping processes (median)"
  else
    echo "  target NOT met: CPU per echo at most 0.8 times six ping processes (median)"
  fi

  echo "== system calls per echo, strace -c -f attached for ${window} s of the steady state"
  pids=()
  for i in "${!targets[@]}"; do
    ping -n -i 1 -w $((window + 6)) "${targets[$i]}" >/dev/null 2>&1 &
    pids+=($!)
  done
  sleep 3
  read -r pcalls psends < <(strace_window "$dir/ping.strace" "${pids[@]}")
  wait "${pids[@]}" || true
  "$bin" real $((window + 6)) >/dev/null &
  ours=$!
  sleep 3
  read -r ocalls osends < <(strace_window "$dir/ours.strace" "$ours")
  wait "$ours" || true
  awk -v pc="$pcalls" -v ps="$psends" -v oc="$ocalls" -v os="$osends" 'BEGIN {
    printf "peer_syscalls %d calls for %d echoes: %.1f per echo\n", pc, ps, ps ? pc / ps : 0
    printf "ours_syscalls %d calls for %d echoes: %.1f per echo\n", oc, os, os ? oc / os : 0 }'
  echo "  ours, by call:"
  awk 'NR > 2 && $NF != "total" && $NF !~ /^-/ { print "    " $0 }' "$dir/ours.strace" | head -20
  exit 0
fi

[ -x "$bin" ] || { echo "build $bin first (cmake --build --preset release --target monitor_bench)" >&2; exit 2; }
echo "== a 10-minute six-target watch, simulated"
"$bin" simulated 10 | sed 's/^/  /'
echo "== 24 h of samples for six targets"
"$bin" day | sed 's/^/  /'
echo "== a real ${seconds} s six-target watch on loopback (ICMP engine)"
if [ "$(id -u)" -ne 0 ]; then
  echo "  skipped: needs root for the namespace"
  exit 0
fi
bash "$root/tests/e2e/zc-netns-run" --no-server -- bash "$here/monitor_bench.sh" "$build" --inside | sed 's/^/  /'
