#!/bin/sh
# umount_wait: how a plain umount fares while pako waits for the volume to
# be taken out, and what the wait costs the processor. Root only.
#
#   bench/umount_wait.sh PAKO [TRIES [tmpfs|ext2|exfat|ntfs]]
#
# Each try mounts a volume (a 1440K tmpfs, or a fresh image through a loop
# device: ext2 1440K, exFAT 6M and NTFS 6M, those two through FUSE) at a
# mount point that stays and starts pako on two files of 60 % of the
# volume each (one per volume) in automatic mode. At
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
loop=
mkdir "$disk"
detach() { [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null; loop=; }
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  while mountpoint -q "$disk"; do umount "$disk" 2>/dev/null || umount -l "$disk"; done
  detach
  rm -rf "$work"
}
trap cleanup EXIT
case $KIND in exfat|ntfs) size=6M bytes=3400000 ;; *) size=1440K bytes=880000 ;; esac
head -c $bytes /dev/urandom >"$work/one"
head -c $bytes /dev/urandom >"$work/two"
insert() {
  case $KIND in
    ext2)
      truncate -s $size "$work/image" && mkfs.ext2 -q -F -m 0 "$work/image"
      mount -o loop "$work/image" "$disk" ;;
    exfat)
      truncate -s $size "$work/image" && mkfs.exfat "$work/image" >/dev/null
      loop=$(losetup -f --show "$work/image") && mount.exfat-fuse "$loop" "$disk" >/dev/null ;;
    ntfs)
      truncate -s $size "$work/image" && mkntfs -F -Q "$work/image" >/dev/null 2>&1
      loop=$(losetup -f --show "$work/image") && ntfs-3g "$loop" "$disk" ;;
    *) mount -t tmpfs -o size=$size tmpfs "$disk" ;;
  esac
}
ticks() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
ok=0 cpu="" try=0
while [ $try -lt "$TRIES" ]; do
  try=$((try + 1))
  insert
  PAKO_DRIVE_A=$disk "$PAKO" "$work/one" "$work/two" A: >"$work/out" 2>&1 </dev/null &
  pid=$!
  until grep -q "Remove diskette in drive A" "$work/out"; do
    kill -0 "$pid" 2>/dev/null || { cat "$work/out" >&2; exit 1; }
    sleep 0.01
  done
  if [ -z "$cpu" ]; then a=$(ticks); sleep 1; cpu=$(($(ticks) - a)); fi
  sleep "0.$(shuf -i 0-300 -n 1 | xargs printf %03d)"
  if umount "$disk" 2>/dev/null; then ok=$((ok + 1)); fi
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  while mountpoint -q "$disk"; do umount "$disk" || sleep 0.1; done
  detach
  rm -f "$disk"/* "$work/image" 2>/dev/null || true
done
echo "plain umount of a $KIND volume while pako waited: $ok of $TRIES worked"
echo "CPU over one second of a wait: $cpu ticks (of $(getconf CLK_TCK) a second)"
