#!/bin/sh
# folders_fpart: /H /S's plan for generated music libraries beside fpart's
# partitions of the same files and beside the plain pass of folder packing
# (bench/folders_plain.py): volumes used and folders split.
#
#   bench/folders_fpart.sh BUILD_DIR [SEEDS [SECONDS]]
#
# Each library: 120 albums (three to an artist) of 8 to 16 tracks, sizes
# lognormal around 6 MB (sigma 0.35), made as sparse files; volumes of
# 300 MB and 150 MB (folder volumes; /N lists, nothing is copied). fpart
# gets the sizes rounded up to 512 bytes, in its file mode (-a) and, on the
# tree itself, in its leaf-directory mode (-D). Installs fpart when missing.
set -eu
BUILD=$(realpath "$1")
seeds=${2:-1 2 3 4 5}
seconds=${3:-5}
here=$(dirname "$(realpath "$0")")
"$here/../scripts/install-deps" fpart
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir vol

# Volumes and folders split of a listing ("VOLUME\tBYTES\tPATH" lines).
from_listing() {
  awk -F'\t' 'NF == 3 && $1 ~ /^[0-9]+$/ {
      d = $3; sub(/\/[^\/]*$/, "", d); if (!((d, $1) in seen)) { seen[d, $1] = 1; n[d]++ }
      if ($1 > v) v = $1 }
    END { s = 0; for (d in n) if (n[d] > 1) s++; print v, s }'
}
# The same of fpart's partition files (one path a line; with "dirs" each
# line a folder packed whole).
from_parts() {
  for f in part.*; do sed "s|^|$f\t|" "$f"; done | awk -F'\t' -v dirs="${1:-}" '{
      d = $2; if (dirs == "") sub(/\/[^\/]*$/, "", d); if (!((d, $1) in seen)) { seen[d, $1] = 1; n[d]++ }
      p[$1] = 1 }
    END { s = 0; for (d in n) if (n[d] > 1) s++; v = 0; for (x in p) v++; print v, s }'
}

printf '| seed | volume | files | minimum | fpart | fpart -D | plain pass | pako /H /S |\n'
printf '| --- | --- | --- | --- | --- | --- | --- | --- |\n'
for seed in $seeds; do
  rm -rf lib
  python3 - "$seed" <<'PY'
import math, os, random, sys
random.seed(int(sys.argv[1]))
for a in range(120):
    d = "lib/Artist%02d/Album%03d" % (a // 3, a)
    os.makedirs(d, exist_ok=True)
    for t in range(random.randint(8, 16)):
        with open("%s/%02d Track.mp3" % (d, t + 1), "wb") as f:
            f.truncate(int(random.lognormvariate(math.log(6e6), 0.35)))
PY
  find lib -type f -printf '%s %p\n' | sort -k2 > sizes
  awk '{ s = $1; $1 = ""; printf "%d%s\n", int((s + 511) / 512) * 512, $0 }' sizes > rounded
  files=$(wc -l < sizes)
  for mb in 300 150; do
    cap=$((mb * 1048576))
    min=$(awk -v c="$cap" '{ t += int(($1 + 511) / 512) * 512 } END { printf "%d", (t + c - 1) / c }' sizes)
    rm -f part.*; fpart -a -i rounded -s "$cap" -o part >/dev/null 2>&1
    fp=$(from_parts)
    rm -f part.*; fpart -D -s "$cap" -o part lib >/dev/null 2>&1
    fd=$(from_parts dirs)
    plain=$(python3 "$here/folders_plain.py" sizes "$cap")
    ours=$(PAKO_MAX_FILE_SIZE=1G PAKO_DRIVE_A="$work/vol" PAKO_DRIVE_A_SIZE=${mb}M \
      "$BUILD/pako" /N /S /H "$seconds" lib A: | from_listing)
    show() { echo "$1" | awk '{ printf "%d vol., %d split", $1, $2 }'; }
    printf '| %s | %s MB | %s | %s | %s | %s | %s | %s |\n' "$seed" "$mb" "$files" "$min" \
      "$(show "$fp")" "$(show "$fd")" "$(show "$plain")" "$(show "$ours")"
  done
done
