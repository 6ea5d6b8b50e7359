#!/usr/bin/env bash
# Runs sipp on 127.0.0.1 ports 5060 and 5062 as an OPTIONS answerer, then the test binary's
# sipp case against it. Meant to run inside zc-netns-run --no-server (its own namespace).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
test_binary=$1
command -v sipp >/dev/null || { echo "sipp is not installed"; exit 77; }
dir=${ZC_TEST_DIR:-$(mktemp -d)}
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
for port in 5060 5062; do
  sipp -sf "$here/sipp_options_uas.xml" -i 127.0.0.1 -p "$port" -t u1 -nostdin \
    -trace_err -error_file "$dir/sipp-$port.err" >"$dir/sipp-$port.out" 2>&1 &
  pids+=($!)
done
# Wait until both UDP ports are bound.
for _ in $(seq 1 100); do
  bound=$(ss -Hlun | grep -cE '127\.0\.0\.1:506[02]\b' || true)
  [ "$bound" -ge 2 ] && break
  sleep 0.05
done
ZC_SIPP_PORTS="5060,5062" "$test_binary" --gtest_filter='SipSipp.*'
