#!/usr/bin/env bash
# A gtest suite that needs the harness, run without it, must fail: CTest counts a skipped case
# as a pass, so a case that skipped here would pass without testing anything.
#
#   test_no_harness.sh PROGRAM GTEST_FILTER
#
# Runs PROGRAM with the filter in a network namespace of its own (nothing can leave it) with
# none of the harness's variables, and wants exit code 1, at least one failed case, no skipped
# case and no passed one. Exit 77 when not root (unshare needs it).
set -uo pipefail
program=${1:?program} filter=${2:?gtest filter}
[ "$(id -u)" -eq 0 ] || { echo "needs root (zc-skipped-not-root)"; exit 77; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Only PATH and HOME: no ZC_*, SSL_CERT_FILE or proxy variable reaches the program.
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/nonexistent \
  unshare --net -- "$program" --gtest_filter="$filter" --gtest_color=no >"$out" 2>&1
rc=$?
fail() { echo "test_no_harness.sh: $*"; echo "---- output of $program --gtest_filter=$filter"; cat "$out"; exit 1; }
[ "$rc" -eq 1 ] || fail "exit code $rc, not 1"
grep -q '^\[  FAILED  \] ' "$out" || fail "no case failed"
! grep -q '^\[  SKIPPED \] ' "$out" || fail "a case skipped"
grep -q '^\[  PASSED  \] 0 tests' "$out" || fail "a case passed without its harness"
echo "without the harness: $(grep -m1 '^\[  FAILED  \] [0-9]' "$out" | cut -c14-)"
