#!/bin/sh
# folders_scale: /N /S on generated trees of FOLDERS folders of 10 files
# each (sizes 1,000 to 20,000 bytes, sparse), 100 folders to a group
# directory, onto 1440K folder volumes: wall time, peak memory, and memory
# per file beyond a run that takes no file.
#
#   bench/folders_scale.sh BUILD_DIR [FOLDERS...]     (default 1000 10000)
set -eu
BUILD=$(realpath "$1")
shift
[ $# -gt 0 ] || set -- 1000 10000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir vol empty
run() {
  /usr/bin/time -f '%e %M' -o time.txt env PAKO_MAX_FILES=10000000 PAKO_DRIVE_A="$work/vol" \
    PAKO_DRIVE_A_SIZE=1440K "$BUILD/pako" /N /S "$1" A: > listing.txt
  cat time.txt
}
base=$(run empty | cut -d' ' -f2)
printf '| files | folders | seconds | peak KB | bytes per file |\n| --- | --- | --- | --- | --- |\n'
for folders in "$@"; do
  rm -rf tree
  python3 - "$folders" <<'PY'
import os, random, sys
random.seed(7)
for d in range(int(sys.argv[1])):
    p = "tree/g%03d/f%05d" % (d // 100, d)
    os.makedirs(p, exist_ok=True)
    for i in range(10):
        with open("%s/file-%02d.dat" % (p, i), "wb") as f:
            f.truncate(random.randint(1000, 20000))
PY
  files=$((folders * 10))
  set -- $(run tree)
  printf '| %s | %s | %s | %s | %s |\n' "$files" "$folders" "$1" "$2" \
    "$(( ($2 - base) * 1024 / files ))"
done
