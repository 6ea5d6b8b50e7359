#!/usr/bin/env bash
# scripts/setup against stand-ins for apt-get, dpkg-query and systemctl on PATH (in this test's
# own folder): no real package is installed or removed. It runs in a mount namespace of its own
# with tmpfs over /usr/sbin (where the setup writes its policy-rc.d) and /run (where it looks
# for systemd), so nothing of the machine is touched.
#
#   test_setup.sh            (as root; exit 77 otherwise)
#
# Cases: everything installed (one line); one package missing and the install succeeding (a
# few lines, the package named, apt's output only in the log, starts refused while it ran,
# the units disabled, the policy gone afterwards); the install failing (the log's tail shown,
# the setup's exit code non-zero).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
setup=$here/../../scripts/setup
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "needs root (zc-skipped-not-root)"; exit 77; }
  exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" --inside
fi
mount -t tmpfs -o size=1m,mode=0755 zc-setup-sbin /usr/sbin || exit 125
mount -t tmpfs -o size=1m,mode=0755 zc-setup-run /run || exit 125
mkdir -p /run/systemd/system

dir=$(mktemp -d "${TMPDIR:-/tmp}/zc-setup-test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/bin"
# dpkg-query: every package installed except those in $dir/missing.
cat > "$dir/bin/dpkg-query" <<'STAND_IN'
#!/bin/sh
pkg=$(eval echo "\${$#}")
if grep -qx "$pkg" "$ZC_STAND_IN_DIR/missing" 2>/dev/null; then exit 1; fi
printf 'install ok installed'
STAND_IN
# apt-get: a long output like the real one; "install" notes whether service starts were refused
# and fails when $dir/fail exists.
cat > "$dir/bin/apt-get" <<'STAND_IN'
#!/bin/sh
echo "$*" >> "$ZC_STAND_IN_DIR/apt-calls"
for i in $(seq 200); do echo "Get:$i http://deb.debian.example bookworm/main amd64 package-$i [1000 kB]"; done
case " $* " in
  *" install "*)
    if [ -x /usr/sbin/policy-rc.d ]; then /usr/sbin/policy-rc.d x start; echo "policy-rc.d: $?" >> "$ZC_STAND_IN_DIR/apt-calls"; fi
    if [ -e "$ZC_STAND_IN_DIR/fail" ]; then
      echo "Reading package lists..."
      echo "E: Unable to locate package zc-no-such-package"
      exit 100
    fi
    for i in $(seq 200); do echo "Setting up package-$i (1.0) ..."; done ;;
esac
exit 0
STAND_IN
cat > "$dir/bin/systemctl" <<'STAND_IN'
#!/bin/sh
echo "$*" >> "$ZC_STAND_IN_DIR/systemctl-calls"
exit 0
STAND_IN
chmod +x "$dir/bin/"*
export ZC_STAND_IN_DIR=$dir PATH="$dir/bin:$PATH" ZC_SETUP_LOG=$dir/setup.log

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
run() {  # output in $dir/out, exit code in $rc
  rm -f "$dir/apt-calls" "$dir/systemctl-calls"
  bash "$setup" > "$dir/out" 2>&1
  rc=$?
  lines=$(wc -l < "$dir/out")
}
show() { echo "---- setup's output ($1)"; cat "$dir/out"; }

# 1. Nothing missing: one line, apt never asked.
: > "$dir/missing"
run
[ "$rc" -eq 0 ] || fail "all installed: exit $rc"
[ "$lines" -eq 1 ] && grep -q '^setup: all [0-9]* packages are installed\.$' "$dir/out" || fail "all installed: $(cat "$dir/out")"
[ ! -e "$dir/apt-calls" ] || fail "all installed: apt-get was run"
show "nothing missing"

# 2. One package missing, the install succeeds: a few lines, apt's 400 lines only in the log.
echo nginx > "$dir/missing"
run
show "nginx missing"
[ "$rc" -eq 0 ] || fail "install: exit $rc"
[ "$lines" -le 3 ] || fail "install: $lines lines of output"
grep -q '^setup: installing 1 packages: nginx$' "$dir/out" || fail "install: the package is not named"
grep -qF "$dir/setup.log" "$dir/out" || fail "install: the log is not named"
grep -q 'Get:\|Setting up' "$dir/out" && fail "install: apt's output reached the terminal"
[ "$(grep -c 'Setting up package-' "$dir/setup.log")" -eq 200 ] || fail "install: apt's output is not in the log"
grep -q 'install -y --no-install-recommends nginx' "$dir/apt-calls" || fail "install: apt-get install not run for nginx"
grep -qx 'policy-rc.d: 101' "$dir/apt-calls" || fail "install: service starts were not refused while installing"
[ ! -e /usr/sbin/policy-rc.d ] || fail "install: the policy-rc.d was left behind"
grep -qx 'disable unbound.service' "$dir/systemctl-calls" 2>/dev/null || fail "install: the units were not disabled"

# 3. The install fails: the log's tail, a non-zero exit, still short.
touch "$dir/fail"
run
show "install failing"
[ "$rc" -ne 0 ] || fail "failure: exit 0"
grep -q '^setup: installing failed (exit 100); the last lines of ' "$dir/out" || fail "failure: not said"
grep -q '^  E: Unable to locate package zc-no-such-package$' "$dir/out" || fail "failure: the log's tail is not shown"
[ "$lines" -le 30 ] || fail "failure: $lines lines of output"
[ ! -e /usr/sbin/policy-rc.d ] || fail "failure: the policy-rc.d was left behind"

[ "$failures" -eq 0 ] && echo "test_setup.sh: all cases passed"
[ "$failures" -eq 0 ]
