#!/usr/bin/env bash
# DNS benchmark against one local unbound, inside a network namespace with no route out:
#  1. one query round trip: our client vs kdig and dig (in-process and whole-process times);
#  2. the whole DNS step for 4 servers and 5 names: its wall time against the slowest lookup
#     and the sum of all lookups (once with every server answering, once with one silent);
#  3. the codec's parse throughput against copying the message.
# Usage: bench/dns_bench.sh [BUILD_DIR]   (default build/release; needs root, unbound, kdig, dig, hyperfine)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
bench=$build/bench/zc_dns_bench
if [ -z "${ZC_TEST_DIR:-}" ]; then
  exec bash "$here/tests/e2e/zc-netns-run" --no-server -- bash "$0" "$build"
fi
python=/usr/bin/python3
[ -x "$python" ] || python=python3
zones=$ZC_TEST_DIR/dns-zones
"$python" "$here/tests/collectors/e2e/dns_zones.py" "$zones"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
for a in 127.0.0.1 127.0.0.5 127.0.0.6 127.0.0.7; do
  sed "s/interface: 127.0.0.1/interface: $a/" "$zones/plain.conf" > "$zones/plain-$a.conf"
  unbound -d -c "$zones/plain-$a.conf" > "$ZC_TEST_DIR/unbound-$a.log" 2>&1 &
  pids+=($!)
done
# A server that takes the queries and never answers.
"$python" -c 'import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("127.0.0.8",53)); time.sleep(3600)' &
pids+=($!)
for _ in $(seq 50); do
  kdig +time=1 +tries=1 @127.0.0.7 www.google.com A > /dev/null 2>&1 && break
  sleep 0.1
done

echo "== 1. one query round trip (www.google.com A, answered from unbound's cache)"
"$bench" rtt 127.0.0.1 www.google.com 500
for tool in kdig dig; do
  times=()
  for _ in $(seq 300); do
    if [ $tool = kdig ]; then
      t=$(kdig @127.0.0.1 www.google.com A | sed -n 's/.*(UDP) in \([0-9.]*\) ms.*/\1/p')
    else
      t=$(dig +noall +stats @127.0.0.1 www.google.com A | sed -n 's/.*Query time: \([0-9]*\) msec.*/\1/p')
    fi
    times+=("$t")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk -v tool=$tool '{a[NR]=$1} END {printf "%s (its own timing): %d queries, median %.1f us, p95 %.1f us%s\n", tool, NR, a[int(NR/2)+1]*1000, a[int(NR*0.95)]*1000, tool=="dig" ? " (dig reports whole milliseconds)" : ""}'
done
echo "-- whole processes (start-up included), hyperfine:"
hyperfine -N -w 20 -r 200 --style basic \
  "$bench once 127.0.0.1 www.google.com" \
  "kdig @127.0.0.1 www.google.com A" \
  "dig @127.0.0.1 www.google.com A" 2>&1 | grep -E 'Benchmark|Time \(mean|±|faster|times'

echo "== 2. the whole DNS step: 4 servers, 5 names (2 well-known + 3 sites), A and AAAA"
sites=nope.test,v4only.test,dyna.wikimedia.org
"$bench" step "$sites" 127.0.0.1 127.0.0.5 127.0.0.6 127.0.0.7
echo "-- with the fourth server silent (each of its lookups runs out two 2 s limits):"
"$bench" step "$sites" 127.0.0.1 127.0.0.5 127.0.0.6 127.0.0.8

echo "== 3. codec parse throughput (www.wikipedia.org A: a CNAME chain with compression)"
"$bench" parse 127.0.0.1 www.wikipedia.org
