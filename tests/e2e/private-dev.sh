#!/usr/bin/env bash
# private-dev.sh
#
# Gives the calling mount namespace its own minimal /dev, so that nothing a test does to a
# device path (writing /dev/full, replacing /dev/null, opening pseudo-terminals) reaches the
# machine's devices:
#   - a tmpfs on /dev with null, zero, full, random, urandom, tty and net/tun (made with mknod);
#   - a devpts of its own (newinstance) on /dev/pts, with /dev/ptmx pointing at its ptmx;
#   - a tmpfs on /dev/shm;
#   - /dev/fd, /dev/stdin, /dev/stdout and /dev/stderr as links into /proc/self/fd.
#
# Call it as root inside a new mount namespace whose mounts do not propagate back (unshare
# --mount --propagation private, or ip netns exec). It refuses to run in the mount namespace
# of the machine's first process, or in the one named by ZC_OUTER_MNT_NS: a caller that is
# itself PID 1 of a new PID namespace with its own /proc (unshare --pid --mount-proc) sees
# only itself as /proc/1 and names the outer namespace that way (zc-netns-run does; see
# README.md). Descriptors opened on the old /dev before the call keep working.
set -euo pipefail

fail() {
  echo "private-dev.sh: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root"
own=$(readlink /proc/self/ns/mnt) || fail "cannot read this process's mount namespace"
if [ -n "${ZC_OUTER_MNT_NS:-}" ]; then
  [ "$own" != "$ZC_OUTER_MNT_NS" ] || fail "still in the outer mount namespace; refusing to cover its /dev"
else
  first=$(readlink /proc/1/ns/mnt) || fail "cannot read the mount namespace of PID 1"
  [ "$own" != "$first" ] || fail "not in a mount namespace of its own; refusing to cover the machine's /dev"
fi
# A shared /dev would carry the new mounts back to the namespace it came from.
if awk '$5 == "/dev" && $0 ~ / shared:[0-9]+/ { found = 1 } END { exit !found }' /proc/self/mountinfo; then
  fail "/dev propagates to another mount namespace (make the namespace's mounts private first)"
fi

mount -t tmpfs -o mode=0755,size=1m,nosuid,noexec zc-private-dev /dev

node() {  # name major minor
  mknod -m 0666 "/dev/$1" c "$2" "$3"
}
node null 1 3
node zero 1 5
node full 1 7
node random 1 8
node urandom 1 9
node tty 5 0
# The tun device: a test's own tunnels live in its own network namespace.
mkdir -m 0755 /dev/net
node net/tun 10 200

mkdir -m 0755 /dev/pts
# gid 5 is the tty group on Debian; ptmxmode makes the new instance's ptmx usable by all.
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5,nosuid,noexec zc-private-devpts /dev/pts
ln -s pts/ptmx /dev/ptmx

mkdir -m 1777 /dev/shm
mount -t tmpfs -o mode=1777,size=64m,nosuid,nodev zc-private-shm /dev/shm

ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
