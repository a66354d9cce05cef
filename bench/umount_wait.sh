#!/bin/sh
# umount_wait: how a plain umount fares while pako waits for the volume to
# be taken out, and what the wait costs the processor. Root only.
#
#   bench/umount_wait.sh PAKO [TRIES]
#
# Each try mounts a 1440K tmpfs at a mount point that stays and starts pako
# on two files of 1,000,000 bytes (one per volume) in automatic mode. At
# "Remove diskette" the script waits a random 0-300 ms and tries one plain
# umount, then ends that pako. Prints the successes, and pako's CPU time
# over one second of the first wait (clock ticks; CLK_TCK a second is a
# whole core).
set -eu
PAKO=$(realpath "$1")
TRIES=${2:-50}
[ "$(id -u)" = 0 ] || { echo "umount_wait: needs root (mount)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pako-umount-XXXXXX")
disk=$work/disk
pid=
mkdir "$disk"
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  while mountpoint -q "$disk"; do umount "$disk" 2>/dev/null || umount -l "$disk"; done
  rm -rf "$work"
}
trap cleanup EXIT
head -c 1000000 /dev/urandom >"$work/one"
head -c 1000000 /dev/urandom >"$work/two"
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ok=0 cpu="" try=0
while [ $try -lt "$TRIES" ]; do
  try=$((try + 1))
  mount -t tmpfs -o size=1440k tmpfs "$disk"
  PAKO_DRIVE_A=$disk "$PAKO" "$work/one" "$work/two" A: >"$work/out" 2>&1 </dev/null &
  pid=$!
  until grep -q "Remove diskette in drive A" "$work/out"; do sleep 0.01; done
  if [ -z "$cpu" ]; then a=$(ticks); sleep 1; cpu=$(($(ticks) - a)); fi
  sleep "0.$(shuf -i 0-300 -n 1 | xargs printf %03d)"
  if umount "$disk" 2>/dev/null; then ok=$((ok + 1)); fi
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  while mountpoint -q "$disk"; do umount "$disk"; done
  rm -f "$disk"/* 2>/dev/null || true
done
echo "plain umount while pako waited: $ok of $TRIES worked"
echo "CPU over one second of a wait: $cpu ticks (of $(getconf CLK_TCK) a second)"
