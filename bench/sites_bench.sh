#!/usr/bin/env bash
# The website checks' step with 31 sites (the 19 built-in ones and 12 named ones), each a TLS
# server on port 443 of a loopback address of its own that answers after DELAY seconds, inside
# a fresh network namespace of the test harness (nothing leaves the machine).
#
#   bench/sites_bench.sh [BUILD_DIR] [DELAY] [ROUNDS]
#
# Prints the step's wall time against ceil(31/12) = 3 site times (the 12 places at work), its
# CPU time, and one site's ConnectMs+TlsMs against curl's connect and TLS times of the same
# handshake (time_appconnect - time_namelookup), medians of ROUNDS runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
delay=${2:-0.2}
rounds=${3:-5}
bench=$build/bench/zc_sites_bench
[ -x "$bench" ] || { echo "no $bench: build the target zc_sites_bench first" >&2; exit 2; }

if [ -z "${ZC_TEST_DIR:-}" ]; then
  exec bash "$root/tests/e2e/zc-netns-run" --no-server -- bash "$0" "$build" "$delay" "$rounds"
fi

dir=$ZC_TEST_DIR/sites-bench
ca=$ZC_TEST_DIR/certs
mkdir -p "$dir"
cd "$dir"
# The built-in names (as the program lists them) and twelve named ones.
mapfile -t builtin < <(grep -oE '^ +"[a-z0-9.-]+",' "$root/src/collectors/sites_collector.cpp" | tr -d ' ",')
[ "${#builtin[@]}" -eq 19 ] || { echo "sites_bench.sh: expected 19 built-in sites, found ${#builtin[@]}" >&2; exit 2; }
named=()
for i in $(seq 1 12); do named+=("site$i.bench.test"); done
all=("${named[@]}" "${builtin[@]}")

sans=""
n=10
for h in "${all[@]}"; do
  sans="${sans:+$sans,}DNS:$h"
  printf '127.0.1.%d\t%s\n' "$n" "$h" >> "$ZC_TEST_DIR/etc/hosts"
  n=$((n + 1))
done
printf 'hosts: files\n' > "$ZC_TEST_DIR/etc/nsswitch.conf"
openssl ecparam -name prime256v1 -genkey -noout -out bench.key 2>/dev/null
openssl req -new -key bench.key -subj "/O=ZelvraCheck sites/CN=bench" -out bench.csr 2>/dev/null
printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
  "$sans" > bench.ext
openssl x509 -req -in bench.csr -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -sha256 -days 2 \
  -extfile bench.ext -out bench.pem 2>/dev/null

# One server for every address: it listens on all of them.
python3 "$root/tests/collectors/e2e/site_peer.py" --cert bench.pem --key bench.key --listen 0.0.0.0:443 \
  --mode delay --delay "$delay" --ready ready </dev/null >peer.out 2>&1 &
peer=$!
trap 'kill "$peer" 2>/dev/null || true' EXIT
for _ in $(seq 200); do [ -e ready ] && break; sleep 0.05; done

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

declare -a walls cpus sites ours theirs
for ((r = 0; r < rounds; r++)); do
  "$bench" "${named[@]}" > run.txt
  read -r _ wall cpu < <(grep '^step ' run.txt)
  ok=$(awk '$1 == "site" && $3 == 1' run.txt | wc -l)
  [ "$ok" -eq 31 ] || { echo "sites_bench.sh: only $ok of 31 sites answered" >&2; cat run.txt >&2; exit 1; }
  walls+=("$wall"); cpus+=("$cpu")
  sites+=("$(median $(awk '$1 == "site" { print $4 }' run.txt))")
  # One site's handshake: ours from the step, curl's of the same host right after.
  ours+=("$(awk '$1 == "site" && $2 == "site1.bench.test" { print $5 + $6 }' run.txt)")
  theirs+=("$(curl -sS -o /dev/null --cacert "$ZC_TEST_CA" -w '%{time_namelookup} %{time_appconnect}\n' \
    https://site1.bench.test/ | awk '{ printf "%.1f", ($2 - $1) * 1000 }')")
done

awk -v w="$(median "${walls[@]}")" -v c="$(median "${cpus[@]}")" -v s="$(median "${sites[@]}")" \
    -v o="$(median "${ours[@]}")" -v t="$(median "${theirs[@]}")" -v r="$rounds" -v d="$delay" 'BEGIN {
  printf "31 sites (19 built-in, 12 named), each answering after %s s, 12 at a time; median of %d runs\n", d, r
  printf "step wall time            %8.1f ms\n", w
  printf "one site (median TotalMs) %8.1f ms\n", s
  printf "3 site times (ceil(31/12))%8.1f ms   ratio wall / that: %.2f   (31 site times: %.0f ms)\n", 3 * s, w / (3 * s), 31 * s
  printf "step CPU time             %8.1f ms\n", c
  printf "one handshake: ConnectMs+TlsMs %.1f ms, curl connect+TLS %.1f ms, ratio %.2f\n", o, t, (t > 0 ? o / t : 0)
}'
