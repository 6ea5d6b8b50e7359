#!/usr/bin/env bash
# The speed test against iperf3 -P 2 on the same tbf-shaped path, its CPU per GB against curl
# on an unshaped path, and its peak RSS. Every run happens in namespaces of the test harness
# (tests/e2e/zc-netns-run and zc-shaped-path); nothing leaves the machine.
#
#   bench/speed_bench.sh [BUILD_DIR] [RATES...]        (default: build/release 20mbit 100mbit 500mbit)
#
# BUILD_DIR is a release build with the target zc_speed_bench. ZC_BENCH_CLIENT_CC=reno runs the
# client namespace with that default congestion control instead of the machine's bbr (bbr paces
# each upload connection at its share, so the short pauses between 256 KiB uploads cost a few
# per cent that a loss-based sender makes up).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(20mbit 100mbit 500mbit)
bench=$build/bench/zc_speed_bench
[ -x "$bench" ] || { echo "no $bench: build the target zc_speed_bench first" >&2; exit 2; }
netns=$root/tests/e2e/zc-netns-run
shaped=$root/tests/e2e/zc-shaped-path

case "${ZC_SPEED_BENCH_PART:-}" in
  shaped)
    # One rate: our test, then iperf3 -P 2 for 8 s each way on the same path.
    read -r down up idle drtt urtt g1 g2 rss < <("$bench" run "$ZC_TEST_SERVER4")
    iperf() {
      iperf3 -c "$ZC_IPERF_SERVER" -P 2 -t 8 -J "$@" |
        python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'
    }
    idown=$(iperf -R)
    iup=$(iperf)
    echo "$ZC_SHAPED_RATE $down $idown $up $iup $idle $drtt $urtt $g1-$g2 $rss"
    exit 0 ;;
  cpu)
    # Unshaped loopback: two parallel downloads of 8 MiB x COUNT each, ours against two curls.
    count=32
    tok=$(curl -sS --cacert "$ZC_TEST_CA" -X POST "$ZC_TEST_SERVER4/v1/start" |
          python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
    url="https://v4.zelvra.test:$ZC_TEST_PROBE_PORT/v1/load/$tok/download"
    times=$ZC_TEST_DIR/time.txt
    for round in 1 2 3; do
      read -r bytes s cpu < <("$bench" download "$ZC_TEST_SERVER4" "$count")
      list=()
      for ((i = 0; i < count; i++)); do list+=("$url" -o /dev/null); done
      /usr/bin/time -f "%e %U %S" -o "$times" bash -c '
        curl -sS --fail --cacert "$1" "${@:2}" & curl -sS --fail --cacert "$1" "${@:2}" & wait' _ "$ZC_TEST_CA" "${list[@]}"
      read -r cs cu csys < "$times"
      echo "$bytes $s $cpu $cs $(awk -v a="$cu" -v b="$csys" 'BEGIN { print a + b }')"
    done
    exit 0 ;;
  program)
    # The whole program with its speed step: peak RSS (KB) and the step line.
    export ZELVRACHECK_SERVER="$ZC_TEST_SERVER" ZELVRACHECK_SERVER4="$ZC_TEST_SERVER4"
    export ZELVRACHECK_SERVER6="$ZC_TEST_SERVER6" ZELVRACHECK_DNS_ZONE="$ZC_TEST_DNS_ZONE"
    /usr/bin/time -f "%M" -o "$ZC_TEST_DIR/rss.txt" "$build/src/app/zelvracheck" --yes --no-upload \
      --out "$ZC_TEST_DIR/report.json" </dev/null >"$ZC_TEST_DIR/run.out" 2>&1 || true
    python3 -c 'import json,sys; b=json.load(open(sys.argv[1]))["client"].get("bufferbloat") or {}
print(open(sys.argv[2]).read().split()[-1], b.get("download_mbps"), b.get("upload_mbps"), b.get("grade"))' \
      "$ZC_TEST_DIR/report.json" "$ZC_TEST_DIR/rss.txt"
    exit 0 ;;
esac

cc_args=()
[ -n "${ZC_BENCH_CLIENT_CC:-}" ] && cc_args=(--client-cc "$ZC_BENCH_CLIENT_CC")
echo "speed test vs iperf3 -P 2 on a tbf-shaped path (10 ms queue), one run per rate${ZC_BENCH_CLIENT_CC:+, client on $ZC_BENCH_CLIENT_CC}"
printf '%-8s %10s %10s %6s %10s %10s %6s %8s %14s %8s %8s\n' rate down iperf3 ratio up iperf3 ratio "idle ms" "loaded ms" grade "RSS MB"
for rate in "${rates[@]}"; do
  line=$(ZC_SPEED_BENCH_PART=shaped bash "$netns" --no-server -- \
         bash "$shaped" --rate "$rate" --queue-ms 10 ${cc_args[@]+"${cc_args[@]}"} --iperf -- bash "$0" "$build" 2>/dev/null | tail -1)
  read -r r down idown up iup idle drtt urtt grade rss <<<"$line"
  awk -v r="$r" -v d="$down" -v id="$idown" -v u="$up" -v iu="$iup" -v i="$idle" -v dr="$drtt" -v ur="$urtt" \
      -v g="$grade" -v m="$rss" 'BEGIN {
    printf "%-8s %10.1f %10.1f %6.3f %10.1f %10.1f %6.3f %8.1f %14s %8s %8.1f\n", r, d, id, d / id, u, iu, u / iu, i, dr " / " ur, g, m / 1024 }'
done

echo
echo "download phase on unshaped loopback, 2 x 32 x 8 MiB over TLS: ours (two workers) vs two curls"
printf '%-6s %10s %12s %10s %12s %8s\n' round "ours MB/s" "ours CPU s/GB" "curl MB/s" "curl CPU s/GB" ratio
ZC_SPEED_BENCH_PART=cpu bash "$netns" -- bash "$0" "$build" 2>/dev/null | awk '{
  gb = $1 / 1e9; n++
  printf "%-6d %10.0f %12.3f %10.0f %12.3f %8.2f\n", n, $1 / $2 / 1e6, $3 / gb, $1 / $4 / 1e6, $5 / gb, $3 / $5 }'

echo
echo "whole program (zelvracheck --yes --no-upload) on a 100 mbit path: peak RSS and its speed result"
ZC_SPEED_BENCH_PART=program bash "$netns" --no-server -- bash "$shaped" --rate 100mbit --queue-ms 10 -- \
  bash "$0" "$build" 2>/dev/null | tail -1 |
  awk '{ printf "peak RSS %.1f MB; %s Mbps down, %s Mbps up, %s %s\n", $1 / 1024, $2, $3, $4, $5 }'
