#!/usr/bin/env bash
# The UPnP step against the router peer and the SIP step against an answering server, as wall
# times, on the small LAN of tests/collectors/e2e/upnp_lan.sh inside zc-netns-run (root).
# Usage: bash bench/upnp_sip_bench.sh [RUNS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
build=${2:-$root/build/release}
bin=$build/bench/zc_upnp_sip_bench
[ -x "$bin" ] || { echo "build the release preset first ($bin is missing)" >&2; exit 1; }
exec bash "$root/tests/e2e/zc-netns-run" -- \
  bash "$root/tests/collectors/e2e/upnp_lan.sh" fake "$bin" "$runs"
