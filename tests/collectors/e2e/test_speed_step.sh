#!/usr/bin/env bash
# test_speed_step.sh ZELVRACHECK CASE
# The whole program's "Speed & bufferbloat" step on the path that zc-shaped-path built:
#   graded   real rates and a grade in the step line
#   refused  a download refused with 403 gives the runner's refusal note
set -uo pipefail
bin=${1:?usage: test_speed_step.sh ZELVRACHECK CASE}
case=${2:?usage: test_speed_step.sh ZELVRACHECK CASE}
: "${ZC_TEST_SERVER:?run inside zc-netns-run and zc-shaped-path}"
fail() { echo "FAIL: $*"; echo "$out"; exit 1; }

export ZELVRACHECK_SERVER="$ZC_TEST_SERVER" ZELVRACHECK_SERVER4="$ZC_TEST_SERVER4"
export ZELVRACHECK_SERVER6="$ZC_TEST_SERVER6" ZELVRACHECK_DNS_ZONE="$ZC_TEST_DNS_ZONE"
if [ "$case" = refused ]; then
  printf '%s' '{"rules":[{"path":"/v1/load/*/download","status":403,"error":"no load tests today"}]}' > "$ZC_FAKE_FAULTS.tmp"
  mv "$ZC_FAKE_FAULTS.tmp" "$ZC_FAKE_FAULTS"
fi
out=$("$bin" --yes --no-upload </dev/null 2>&1)
rc=$?
case "$rc" in 0|1) ;; *) fail "exit code $rc" ;; esac
# The step line with its continuation (the presenter wraps long details), as one line.
line=$(awk '/Speed & bufferbloat/ { on = 1 } on && /^  [^ ]/ && !/Speed & bufferbloat/ { exit } on' <<<"$out" |
       tr -s ' \n' '  ') || true
[ -n "$line" ] || fail "no speed step line"
case "$case" in
  graded)
    grep -Eq '[0-9.]+ Mbps down, [0-9.]+ Mbps up; latency [0-9]+ ms idle, [0-9]+ / [0-9]+ ms loaded \(Low Increase\)' <<<"$line" ||
      fail "no rates and grade in: $line"
    ;;
  refused)
    grep -q 'refused by the test server (HTTP 403)' <<<"$line" || fail "no refusal note in: $line"
    ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
echo "PASS: $line"
