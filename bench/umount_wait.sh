#!/bin/sh
# umount_wait: how a plain umount fares while pako waits for the volume to
# be taken out, and what the wait costs the processor. Root only.
#
#   bench/umount_wait.sh PAKO [TRIES [tmpfs|ext2]]
#
# Each try mounts a 1440K volume (a tmpfs, or a fresh ext2 image through a
# loop device) at a mount point that stays and starts pako
# on two files of 1,000,000 bytes (one per volume) in automatic mode. At
# "Remove diskette" the script waits a random 0-300 ms and tries one plain
# umount, then ends that pako. Prints the successes, and pako's CPU time
# over one second of the first wait (clock ticks; CLK_TCK a second is a
# whole core).
set -eu
PAKO=$(realpath "$1")
TRIES=${2:-50}
KIND=${3:-tmpfs}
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
insert() {
  if [ "$KIND" = ext2 ]; then
    truncate -s 1440K "$work/image" && mkfs.ext2 -q -F -m 0 "$work/image"
    mount -o loop "$work/image" "$disk"
  else
    mount -t tmpfs -o size=1440k tmpfs "$disk"
  fi
}
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ok=0 cpu="" try=0
while [ $try -lt "$TRIES" ]; do
  try=$((try + 1))
  insert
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
  rm -f "$disk"/* "$work/image" 2>/dev/null || true
done
echo "plain umount of a $KIND volume while pako waited: $ok of $TRIES worked"
echo "CPU over one second of a wait: $cpu ticks (of $(getconf CLK_TCK) a second)"
