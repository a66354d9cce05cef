#!/bin/sh
# scale_copy: many small files (1 to 4 KB) onto one volume, pako against
# cp -r, for each count given: onto a fresh tmpfs (against cp -r) and onto
# a fresh ext4 image through a loop device (against cp -r + sync -f). The
# sources lie on a tmpfs of their own. Each round runs the four in turn,
# each onto a volume made for it. Prints the medians, the ratios to cp's,
# the time per decade of files and the peak memory per file. Root only.
#
#   bench/scale_copy.sh BUILD_DIR [ROUNDS [COUNT...]]
#
# pako gets one quoted pattern (it expands it itself, as past the shell's
# argument list), PAKO_MAX_FILES raised to the count and PAKO_MAX_FILE_SIZE
# to 4G (so the free space is not capped at 2 GiB); a million files want
# some 10 GB of memory for the two tmpfs. With PAKO_BENCH_OTHER naming
# another pako (an earlier build, say), that one runs in each round too.
set -eu
. "$(dirname "$0")/lib.sh"
BUILD=$(realpath "$1")
ROUNDS=${2:-9}
shift $(($# < 2 ? $# : 2))
COUNTS=${*:-1000 10000 100000}
bench_need_root scale_copy
bench_install
work=$(mktemp -d "${TMPDIR:-/tmp}/pako-scale-XXXXXX")
trap bench_cleanup EXIT
fresh_volume tmpfs "$work/src" 12G
bench_calibrate
bench_load before

prev_tmpfs=
for n in $COUNTS; do
  src=$work/src/s$n
  make_files "$src" "$n" 1000 4000
  # Blocks of 4 KiB, inodes, the journal: room enough, with a margin.
  mb=$((n * 6 / 1000 + 128))
  export BENCH_INODES=$((n + 10000))
  run_pako() {
    timed "$2" env PAKO_DRIVE_A="$1" PAKO_MAX_FILES="$n" PAKO_MAX_FILE_SIZE=4G \
      "${3:-$BUILD/pako}" "$src/*.bin" A:
  }
  other() {
    [ -n "${PAKO_BENCH_OTHER:-}" ] || return 0
    fresh_volume "$1" "$work/v" "${mb}M"
    run_pako "$work/v" "other-$1-$n" "$PAKO_BENCH_OTHER"
    drop_volume "$work/v"
  }
  r=0
  while [ $r -lt "$ROUNDS" ]; do
    fresh_volume tmpfs "$work/v" "${mb}M"
    run_pako "$work/v" "pako-tmpfs-$n"
    drop_volume "$work/v"
    other tmpfs
    fresh_volume tmpfs "$work/v" "${mb}M"
    timed "cp-r-tmpfs-$n" cp -r "$src" "$work/v/"
    drop_volume "$work/v"
    fresh_volume ext4 "$work/v" "${mb}M"
    run_pako "$work/v" "pako-ext4-$n"
    drop_volume "$work/v"
    other ext4
    fresh_volume ext4 "$work/v" "${mb}M"
    timed "cp-r+sync-ext4-$n" sh -c 'cp -r "$1" "$2/" && sync -f "$2"' sh "$src" "$work/v"
    drop_volume "$work/v"
    r=$((r + 1))
  done
  rm -rf "$src"
  echo "$n files of 1-4 KB, medians of $ROUNDS rounds; ratios to cp's"
  report "pako-tmpfs-$n" "cp-r-tmpfs-$n" "$n"
  [ -z "${PAKO_BENCH_OTHER:-}" ] || report "other-tmpfs-$n" "cp-r-tmpfs-$n" "$n"
  report "cp-r-tmpfs-$n" "cp-r-tmpfs-$n" "$n"
  report "pako-ext4-$n" "cp-r+sync-ext4-$n" "$n"
  [ -z "${PAKO_BENCH_OTHER:-}" ] || report "other-ext4-$n" "cp-r+sync-ext4-$n" "$n"
  report "cp-r+sync-ext4-$n" "cp-r+sync-ext4-$n" "$n"
  if [ -n "$prev_tmpfs" ]; then
    awk -v a="$(column_median "pako-tmpfs-$prev_tmpfs" 1)" -v b="$(column_median "pako-tmpfs-$n" 1)" \
      -v c="$(column_median "pako-ext4-$prev_tmpfs" 1)" -v d="$(column_median "pako-ext4-$n" 1)" \
      -v f="$prev_tmpfs" -v t="$n" 'BEGIN {
        printf "  from %d to %d files: pako x%.1f onto tmpfs, x%.1f onto ext4\n", f, t, b / a, d / c }'
  fi
  prev_tmpfs=$n
  bench_load "after $n"
done
