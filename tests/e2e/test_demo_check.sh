#!/usr/bin/env bash
# The demo's whole check, run without a terminal (so with --yes) against the
# fake server: it must finish with a verdict (0 or 1), never "could not run" (2).
# Exit 77 (a skip for CTest) while the program still says its checks are not built.
set -uo pipefail
bin=${1:?usage: test_demo_check.sh ZELVRACHECK}
here=$(cd "$(dirname "$0")" && pwd)
out=$(bash "$here/demo_check.sh" "$bin" --no-speed </dev/null 2>&1)
rc=$?
printf '%s\n' "$out"
fail() { echo "FAIL: $*" >&2; exit 1; }
grep -q "ZelvraCheck" <<<"$out" || fail "no banner"
if [ "$rc" = 2 ] && grep -q "not built yet" <<<"$out"; then
  echo "SKIP: the program's checks are not built yet"
  exit 77
fi
case "$rc" in 0|1) ;; *) fail "exit code $rc" ;; esac
grep -q "Something went wrong" <<<"$out" && fail "the check failed"
# Whatever the program asked, it asked the fake server (the only thing that listens).
if [ -s "$ZC_FAKE_LOG" ]; then
  grep -q '"path":"/v1/start"' "$ZC_FAKE_LOG" || fail "requests but no session start"
fi
echo "PASS (exit code $rc)"
