#!/usr/bin/env bash
# demo_check.sh ZELVRACHECK [ARGS...]
# Runs one whole check against the fake check server. Meant to run inside
# zc-simnet (as scripts/demo does) or zc-netns-run, whose ZC_TEST_* variables
# name the servers and the zone.
# Interactive when standard input is a terminal; otherwise --yes is added, so
# the check runs through to the upload without questions.
set -euo pipefail
bin=${1:?usage: demo_check.sh ZELVRACHECK [ARGS...]}
shift
: "${ZC_TEST_SERVER:?run this inside tests/e2e/zc-simnet or tests/e2e/zc-netns-run}"

args=("$@")
if [ ! -t 0 ]; then
  have_yes=0
  for a in "${args[@]+"${args[@]}"}"; do
    case "$a" in -y|--yes) have_yes=1 ;; esac
  done
  [ "$have_yes" = 1 ] || args=(--yes "${args[@]+"${args[@]}"}")
fi

export ZELVRACHECK_SERVER="$ZC_TEST_SERVER"
export ZELVRACHECK_SERVER4="$ZC_TEST_SERVER4"
export ZELVRACHECK_SERVER6="$ZC_TEST_SERVER6"
export ZELVRACHECK_DNS_ZONE="$ZC_TEST_DNS_ZONE"
exec "$bin" "${args[@]+"${args[@]}"}"
