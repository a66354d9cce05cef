#!/bin/sh
# cpu_copy: the processor time of a copy of large files, pako against cp +
# sync -f, both under perf stat (task-clock: user + system of the program
# and its children; the writeback pako starts itself counts, since it runs
# in pako). Two sets: 40 files of 1-3.5 MB and one file of 1 GiB, from a
# tmpfs onto a fresh ext4 image through a loop device (a mounted volume).
# Each round runs the two in turn, each onto a volume made for it. SPIN
# processes kept busy beside it raise the load (the machine's own comes on
# top). Prints the medians, the ratios to cp + sync's, and the processes
# that were runnable as each run began (median). With PAKO_BENCH_OTHER
# naming another pako (an earlier build, say), that one runs in each round
# too. Root only.
#
#   bench/cpu_copy.sh BUILD_DIR [ROUNDS [SPIN [large|huge...]]]
set -eu
. "$(dirname "$0")/lib.sh"
BUILD=$(realpath "$1")
ROUNDS=${2:-9}
SPIN=${3:-0}
shift $(($# < 3 ? $# : 3))
SETS=${*:-large huge}
bench_need_root cpu_copy
bench_install
work=$(mktemp -d "${TMPDIR:-/tmp}/pako-cpu-XXXXXX")
trap bench_cleanup EXIT
fresh_volume tmpfs "$work/src" 1200M
bench_calibrate
spin "$SPIN"
sleep 1
bench_load "with $SPIN spinning"

runnable() { awk '{ split($4, r, "/"); print r[1] }' /proc/loadavg >>"$work/t.runnable-$1"; }
for set in $SETS; do
  case $set in
    large) make_files "$work/src/large" 40 1000000 3500000; size=512M ;;
    huge) make_files "$work/src/huge" 1 1073741824 1073741824; size=1600M ;;
  esac
  r=0
  while [ $r -lt "$ROUNDS" ]; do
    fresh_volume ext4 "$work/v" $size
    runnable "$set"
    timed "pako-$set" env PAKO_DRIVE_A="$work/v" PAKO_MAX_FILE_SIZE=4G \
      "$BUILD/pako" "$work/src/$set/*.bin" A:
    drop_volume "$work/v"
    if [ -n "${PAKO_BENCH_OTHER:-}" ]; then
      fresh_volume ext4 "$work/v" $size
      runnable "$set"
      timed "other-$set" env PAKO_DRIVE_A="$work/v" PAKO_MAX_FILE_SIZE=4G \
        "$PAKO_BENCH_OTHER" "$work/src/$set/*.bin" A:
      drop_volume "$work/v"
    fi
    fresh_volume ext4 "$work/v" $size
    runnable "$set"
    timed "cp+sync-$set" sh -c 'cp "$1"/*.bin "$2/" && sync -f "$2"' sh "$work/src/$set" "$work/v"
    drop_volume "$work/v"
    r=$((r + 1))
  done
  rm -rf "${work:?}/src/$set"
  echo "$set set, $SPIN spinning, runnable at the start of a run: median" \
    "$(column_median "runnable-$set" 1); medians of $ROUNDS rounds, ratios to cp + sync"
  report "pako-$set" "cp+sync-$set"
  [ -z "${PAKO_BENCH_OTHER:-}" ] || report "other-$set" "cp+sync-$set"
  report "cp+sync-$set" "cp+sync-$set"
done
bench_load after
