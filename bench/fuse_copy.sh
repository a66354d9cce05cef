#!/bin/sh
# fuse_copy: pako onto exFAT (mount.exfat-fuse) and NTFS (ntfs-3g), each a
# fresh image through a loop device, against rsync --fsync and cp + sync of
# each copied file, for 400 files of 1-20 KB and 40 of 1-3.5 MB. On these
# FUSE file systems syncfs reaches nothing; a file's fsync makes the daemon
# flush the device, so rsync --fsync is the tool that promises what pako
# does (a copy counts once its data and its name are on the medium). Each
# round runs the three in turn, each onto a volume made for it. Then the
# system calls per small file of pako and of rsync (strace -f -c). With
# PAKO_BENCH_OTHER naming another pako (an earlier build, say), that one
# runs in each round too, and its system calls are counted. Root only.
#
#   bench/fuse_copy.sh BUILD_DIR [ROUNDS [exfat|ntfs...]]
set -eu
. "$(dirname "$0")/lib.sh"
BUILD=$(realpath "$1")
ROUNDS=${2:-9}
shift $(($# < 2 ? $# : 2))
KINDS=${*:-exfat ntfs}
bench_need_root fuse_copy
bench_install strace exfatprogs exfat-fuse ntfs-3g
work=$(mktemp -d "${TMPDIR:-/tmp}/pako-fuse-XXXXXX")
trap bench_cleanup EXIT
fresh_volume tmpfs "$work/src" 512M
make_files "$work/src/small" 400 1000 20000
make_files "$work/src/large" 40 1000000 3500000
bench_calibrate
bench_load before

for kind in $KINDS; do
  for set in small large; do
    r=0
    while [ $r -lt "$ROUNDS" ]; do
      fresh_volume "$kind" "$work/v" 256M
      timed "pako-$kind-$set" env PAKO_DRIVE_A="$work/v" "$BUILD/pako" "$work/src/$set/*.bin" A:
      drop_volume "$work/v"
      if [ -n "${PAKO_BENCH_OTHER:-}" ]; then
        fresh_volume "$kind" "$work/v" 256M
        timed "other-$kind-$set" env PAKO_DRIVE_A="$work/v" "$PAKO_BENCH_OTHER" \
          "$work/src/$set/*.bin" A:
        drop_volume "$work/v"
      fi
      fresh_volume "$kind" "$work/v" 256M
      timed "rsync-$kind-$set" sh -c 'rsync --fsync "$1"/*.bin "$2/"' sh "$work/src/$set" "$work/v"
      drop_volume "$work/v"
      fresh_volume "$kind" "$work/v" 256M
      timed "cp+fsync-$kind-$set" sh -c 'cp "$1"/*.bin "$2/" && cd "$2" && sync *.bin' sh \
        "$work/src/$set" "$work/v"
      drop_volume "$work/v"
      r=$((r + 1))
    done
    echo "$kind, $set set, medians of $ROUNDS rounds; ratios to rsync --fsync"
    report "pako-$kind-$set" "rsync-$kind-$set"
    [ -z "${PAKO_BENCH_OTHER:-}" ] || report "other-$kind-$set" "rsync-$kind-$set"
    report "rsync-$kind-$set" "rsync-$kind-$set"
    report "cp+fsync-$kind-$set" "rsync-$kind-$set"
  done
  per_file() {
    awk -v n=400 '$NF == "total" { t = $4 } END { printf "%.1f system calls a file\n", t / n }' "$1"
  }
  fresh_volume "$kind" "$work/v" 256M
  PAKO_DRIVE_A=$work/v strace -f -c -o "$work/pako.txt" "$BUILD/pako" "$work/src/small/*.bin" A: \
    >/dev/null
  drop_volume "$work/v"
  fresh_volume "$kind" "$work/v" 256M
  strace -f -c -o "$work/rsync.txt" rsync --fsync "$work/src/small"/*.bin "$work/v/"
  drop_volume "$work/v"
  printf "  %s, 400 small files: pako " "$kind"; per_file "$work/pako.txt"
  if [ -n "${PAKO_BENCH_OTHER:-}" ]; then
    fresh_volume "$kind" "$work/v" 256M
    PAKO_DRIVE_A=$work/v strace -f -c -o "$work/other.txt" "$PAKO_BENCH_OTHER" \
      "$work/src/small/*.bin" A: >/dev/null
    drop_volume "$work/v"
    printf "  %s, 400 small files: other pako " "$kind"; per_file "$work/other.txt"
  fi
  printf "  %s, 400 small files: rsync --fsync " "$kind"; per_file "$work/rsync.txt"
  bench_load "after $kind"
done
