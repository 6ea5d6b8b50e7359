#!/usr/bin/env bash
# Download throughput and CPU time per GB of the check-server client's HTTP layer, against curl
# fetching the same body over the same local TLS sender (loopback, inside a fresh network
# namespace of the test harness; nothing leaves the machine).
#
#   bench/api_bench.sh [BUILD_DIR] [BYTES] [ROUNDS]
#
# BUILD_DIR is a release build with the target zc_api_bench (default build/release).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
bytes=${2:-1073741824}
rounds=${3:-5}
bench=$build/bench/zc_api_bench
[ -x "$bench" ] || { echo "no $bench: build the target zc_api_bench first" >&2; exit 2; }

if [ -z "${ZC_TEST_DIR:-}" ]; then
  exec bash "$root/tests/e2e/zc-netns-run" --no-server -- bash "$0" "$build" "$bytes" "$rounds"
fi

port=9443
url=https://zelvra.test:$port
certs=$ZC_TEST_DIR/certs
"$bench" serve "$port" "$certs/server.pem" "$certs/server.key" "$bytes" >"$ZC_TEST_DIR/sender.out" 2>&1 &
sender=$!
trap 'kill "$sender" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q listening "$ZC_TEST_DIR/sender.out" 2>/dev/null && break; sleep 0.05; done

times=$ZC_TEST_DIR/time.txt
run() {  # prints: seconds cpu_seconds
  /usr/bin/time -f "%e %U %S" -o "$times" "$@" >/dev/null
  awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$times"
}

declare -a curl_s curl_cpu zc_s zc_cpu
for ((i = 0; i < rounds; i++)); do
  read -r s c < <(run curl -sS --fail -o /dev/null --cacert "$ZC_TEST_CA" "$url/v1/load/bench/download")
  curl_s+=("$s"); curl_cpu+=("$c")
  read -r s c < <(run "$bench" fetch "$url" 1)
  zc_s+=("$s"); zc_cpu+=("$c")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
cs=$(median "${curl_s[@]}"); cc=$(median "${curl_cpu[@]}")
zs=$(median "${zc_s[@]}"); zc=$(median "${zc_cpu[@]}")
awk -v b="$bytes" -v r="$rounds" -v cs="$cs" -v cc="$cc" -v zs="$zs" -v zc="$zc" 'BEGIN {
  gb = b / 1e9
  printf "body %.2f GB over TLS on loopback, median of %d rounds (wall and CPU of the whole process)\n", gb, r
  printf "%-10s %10s %12s\n", "client", "MB/s", "CPU s/GB"
  printf "%-10s %10.0f %12.3f\n", "curl", b / cs / 1e6, cc / gb
  printf "%-10s %10.0f %12.3f\n", "zc_api", b / zs / 1e6, zc / gb
  printf "throughput ratio (zc/curl) %.2f   CPU-per-byte ratio (zc/curl) %.2f\n", cs / zs, zc / cc
}'
