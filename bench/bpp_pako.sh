#!/bin/sh
# Runs one bpp instance through pako itself: a folder volume of C*512*k
# bytes, one sparse file of w*512*k bytes per weight, k as large as a 1440K
# volume allows (1 for capacities above 2880, whose volumes are then larger
# than 1440K), so that 512-byte units change nothing; /H with the operator
# changing volumes. Prints pako's plan lines and the volumes it filled.
#   bench/bpp_pako.sh INSTANCE [SECONDS] [BUILD_DIR]
set -eu
instance=$1
seconds=${2:-15}
build=${3:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Values without the comment lines; weights scaled to integers like the
# capacity (the triplet sets are written in tenths).
awk '!/^\/\//' "$instance" | tr -d '\r' | awk -v dir="$work" '
  NR == 1 { n = $1; next }
  NR == 2 { c = $1; next }
  NR == 3 { best = $1; next }
  { w[++m] = $1 }
  END {
    scale = 1
    while (scale < 1000) {
      whole = (c * scale == int(c * scale + 0.5))
      for (i = 1; i <= m && whole; i++) whole = (w[i] * scale == int(w[i] * scale + 0.5))
      if (whole) break
      scale *= 10
    }
    C = int(c * scale + 0.5)
    k = int(1474560 / (C * 512))
    if (k < 1) k = 1
    print C * 512 * k > (dir "/size")
    print best > (dir "/best")
    for (i = 1; i <= m; i++) printf "%d\n", int(w[i] * scale + 0.5) * 512 * k > (dir "/weights")
  }'

mkdir "$work/src" "$work/drive" "$work/store"
i=0
while read -r bytes; do
  truncate -s "$bytes" "$work/src/f$i"
  i=$((i + 1))
done < "$work/weights"

cd "$work/src"
# Files up to a whole volume are admitted (the default stops at 3.5 MB).
PAKO_DRIVE_A="$work/drive" PAKO_DRIVE_A_SIZE=$(cat "$work/size") PAKO_MAX_FILE_SIZE=$(cat "$work/size") \
  "$OLDPWD/$build/pako_operator" --drive "$work/drive" --store "$work/store" --quiet \
  --timeout 600 -- "$OLDPWD/$build/pako" /H "$seconds" f* A: > "$work/out" 2>&1 || {
  cat "$work/out"; exit 1; }
cd "$OLDPWD"
grep -E "Theoretic|Best so far" "$work/out"
echo "$(basename "$instance"): best known $(cat "$work/best"), volumes filled $(ls "$work/store" | wc -l)"
