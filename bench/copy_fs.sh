#!/bin/sh
# copy_fs: copy_bench on a freshly made ext4 image through a loop device
# and on a tmpfs, then the system calls pako makes per small file onto a
# folder volume and onto a mounted volume (strace -c). Root only.
#
#   bench/copy_fs.sh BUILD_DIR [ROUNDS]
#
# Installs rsync and strace when they are missing (scripts/install-deps).
# PAKO_BENCH_OTHER (another pako) is timed beside it: see copy_bench.cc.
set -eu
BUILD=$(realpath "$1")
ROUNDS=${2:-9}
[ "$(id -u)" = 0 ] || { echo "copy_fs: needs root (mount, losetup)" >&2; exit 2; }
"$(dirname "$0")/../scripts/install-deps" rsync strace
work=$(mktemp -d "${TMPDIR:-/tmp}/pako-copyfs-XXXXXX")
mnt=$work/mnt
loop=
mkdir "$mnt"
cleanup() {
  while mountpoint -q "$mnt"; do umount "$mnt" 2>/dev/null || umount -l "$mnt"; done
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== ext4 on a loop device"
truncate -s 1G "$work/ext4.img"
mkfs.ext4 -q -F "$work/ext4.img"
loop=$(losetup -f --show "$work/ext4.img")
mount "$loop" "$mnt"
TMPDIR=$mnt "$BUILD/copy_bench" "$ROUNDS"
umount "$mnt"
losetup -d "$loop"
loop=

echo "== tmpfs"
mount -t tmpfs -o size=1G tmpfs "$mnt"
TMPDIR=$mnt "$BUILD/copy_bench" "$ROUNDS"

# 400 files of 1 to 20 KB; system calls of pako and its writer thread.
echo "== system calls per file (400 files of 1-20 KB, onto tmpfs)"
src=$mnt/src
mkdir "$src" "$mnt/folder" "$mnt/drive"
i=0
while [ $i -lt 400 ]; do
  head -c $((1000 + $(od -An -N2 -tu2 /dev/urandom) % 19001)) /dev/urandom >"$src/f$i.bin"
  i=$((i + 1))
done
per_file() {
  awk -v n=400 '$NF == "total" { t = $4 } $NF == "futex" { f = $4 }
    END { printf "%.1f per file (%.1f without the semaphores'"'"' futex calls)\n", t / n, (t - f) / n }' "$1"
}
PAKO_DRIVE_A=$mnt/folder PAKO_DRIVE_A_SIZE=1000M \
  strace -f -c -o "$work/folder.txt" "$BUILD/pako" "$src"/*.bin A: >/dev/null
printf "folder volume: "; per_file "$work/folder.txt"
mount -t tmpfs -o size=100M tmpfs "$mnt/drive"
PAKO_DRIVE_A=$mnt/drive strace -f -c -o "$work/mounted.txt" "$BUILD/pako" "$src"/*.bin A: >/dev/null
printf "mounted volume: "; per_file "$work/mounted.txt"
umount "$mnt/drive"
echo "load: $(cat /proc/loadavg)"
