#!/usr/bin/env bash
# bench/wipe_depth.sh PAKO DEPTH...: the time /W takes to empty a folder
# volume holding one chain of DEPTH nested directories (a file at each
# level), for each DEPTH given: wall time and the processor time of pako.
# Set TMPDIR=/dev/shm to see PAKO's own work rather than the disk's.
set -euo pipefail
pako=$(realpath "$1")
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for depth in "$@"; do
  rm -rf "$work/vol"
  mkdir "$work/vol"
  python3 - "$work/vol" "$depth" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
for _ in range(int(sys.argv[2])):
    os.mkdir("d", dir_fd=fd)
    with open(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "w") as f:
        f.write("x")
    nxt = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nxt
os.close(fd)
PY
  TIMEFORMAT="%R s wall, %U s user, %S s system"
  took=$( { time (cd "$work" && PAKO_DRIVE_A="$work/vol" PAKO_DRIVE_A_SIZE=64M \
                  "$pako" /W A: >/dev/null); } 2>&1)
  left=$(find "$work/vol" -mindepth 1 | wc -l)
  printf 'depth %6d: %s; %d entries left\n' "$depth" "$took" "$left"
done
