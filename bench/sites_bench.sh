#!/usr/bin/env bash
# The website checks' step with 31 sites (the 19 built-in ones and 12 named ones), each a TLS
# server on port 443 of a loopback address of its own that answers after DELAY seconds, inside
# a fresh network namespace of the test harness (nothing leaves the machine).
#
#   bench/sites_bench.sh [BUILD_DIR] [DELAY] [ROUNDS]
#
# Prints the step's wall time against ceil(31/12) = 3 site times (the 12 places at work), its
# CPU time, the handshakes' ConnectMs+TlsMs over all 31 sites (median and 90th percentile), and
# one site's ConnectMs+TlsMs against curl's connect and TLS times of the same handshake
# (time_appconnect - time_namelookup), medians of ROUNDS runs. ZC_COMPUTE_THREADS (0-16) sets
# the size of the compute pool the handshakes' CPU runs on; 0 runs it on the loop.
#
#   ZC_SITES_VARIANTS="NAME=BUILD_DIR:THREADS ..." bench/sites_bench.sh - [DELAY] [ROUNDS]
#
# compares builds and pool sizes instead: each round runs every variant once, in the order
# given (interleaved), and the table gives min/median/max over the rounds of each figure
# (THREADS "-" leaves the setting alone, for a build that has none).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/release}
delay=${2:-0.2}
rounds=${3:-5}
if [ -n "${ZC_SITES_VARIANTS:-}" ]; then
  read -r -a variants <<<"$ZC_SITES_VARIANTS"
else
  variants=("this=$build:${ZC_COMPUTE_THREADS:--}")
fi
for i in "${!variants[@]}"; do
  v=${variants[$i]}
  b=${v#*=}; b=${b%:*}
  [ -x "$b/bench/zc_sites_bench" ] || { echo "no $b/bench/zc_sites_bench: build the target zc_sites_bench first" >&2; exit 2; }
  variants[$i]="${v%%=*}=$(cd "$b" && pwd):${v##*:}"  # the runs start in a folder of their own
done

if [ -z "${ZC_TEST_DIR:-}" ]; then
  exec bash "$root/tests/e2e/zc-netns-run" --no-server -- env ZC_SITES_VARIANTS="${variants[*]}" \
    bash "$0" "$build" "$delay" "$rounds"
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
# The nearest-rank 90th percentile.
p90() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { i = int(NR * 0.9); if (i < NR * 0.9) i++; print a[i] }'; }
# "min median max" of the values.
spread() { printf '%s %s %s\n' "$(printf '%s\n' "$@" | sort -g | head -1)" "$(median "$@")" "$(printf '%s\n' "$@" | sort -g | tail -1)"; }

# Per variant and round, one line: wall cpu site-median handshake-median handshake-p90 site1-handshake curl
: > rows.txt
for ((r = 0; r < rounds; r++)); do
  for v in "${variants[@]}"; do
    name=${v%%=*}; b=${v#*=}; threads=${b##*:}; b=${b%:*}
    if [ "$threads" = "-" ]; then
      "$b/bench/zc_sites_bench" "${named[@]}" > run.txt
    else
      ZC_COMPUTE_THREADS=$threads "$b/bench/zc_sites_bench" "${named[@]}" > run.txt
    fi
    read -r _ wall cpu < <(grep '^step ' run.txt)
    ok=$(awk '$1 == "site" && $3 == 1' run.txt | wc -l)
    [ "$ok" -eq 31 ] || { echo "sites_bench.sh: $name: only $ok of 31 sites answered" >&2; cat run.txt >&2; exit 1; }
    mapfile -t shakes < <(awk '$1 == "site" { print $5 + $6 }' run.txt)
    site=$(median $(awk '$1 == "site" { print $4 }' run.txt))
    # One site's handshake: ours from the step, curl's of the same host right after.
    one=$(awk '$1 == "site" && $2 == "site1.bench.test" { print $5 + $6 }' run.txt)
    curled=$(curl -sS -o /dev/null --cacert "$ZC_TEST_CA" -w '%{time_namelookup} %{time_appconnect}\n' \
      https://site1.bench.test/ | awk '{ printf "%.1f", ($2 - $1) * 1000 }')
    echo "$name $wall $cpu $site $(median "${shakes[@]}") $(p90 "${shakes[@]}") $one $curled" >> rows.txt
  done
done

field() { awk -v n="$1" -v c="$2" '$1 == n { print $c }' rows.txt; }
if [ "${#variants[@]}" -eq 1 ]; then
  name=${variants[0]%%=*}
  awk -v w="$(median $(field "$name" 2))" -v c="$(median $(field "$name" 3))" -v s="$(median $(field "$name" 4))" \
      -v hm="$(median $(field "$name" 5))" -v h9="$(median $(field "$name" 6))" \
      -v o="$(median $(field "$name" 7))" -v t="$(median $(field "$name" 8))" -v r="$rounds" -v d="$delay" 'BEGIN {
    printf "31 sites (19 built-in, 12 named), each answering after %s s, 12 at a time; median of %d runs\n", d, r
    printf "step wall time            %8.1f ms\n", w
    printf "one site (median TotalMs) %8.1f ms\n", s
    printf "3 site times (ceil(31/12))%8.1f ms   ratio wall / that: %.2f   (31 site times: %.0f ms)\n", 3 * s, w / (3 * s), 31 * s
    printf "step CPU time             %8.1f ms\n", c
    printf "handshakes, ConnectMs+TlsMs of all 31: median %.1f ms, 90th percentile %.1f ms\n", hm, h9
    printf "one handshake: ConnectMs+TlsMs %.1f ms, curl connect+TLS %.1f ms, ratio %.2f\n", o, t, (t > 0 ? o / t : 0)
  }'
  exit 0
fi

printf '31 sites, each answering after %s s, 12 at a time; %d interleaved rounds; min / median / max (ms)\n\n' "$delay" "$rounds"
printf '| variant | step wall | step CPU | handshake median | handshake p90 | one handshake | curl connect+TLS |\n'
printf '|---|---|---|---|---|---|---|\n'
for v in "${variants[@]}"; do
  name=${v%%=*}
  line="| $name |"
  for c in 2 3 5 6 7 8; do
    read -r lo mid hi < <(spread $(field "$name" "$c"))
    line="$line $(printf '%.1f / %.1f / %.1f' "$lo" "$mid" "$hi") |"
  done
  echo "$line"
done
