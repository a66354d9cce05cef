#!/bin/sh
# plan_fpart: /H's plan for a large seeded file set (harder_scale_bench)
# beside fpart's partitions of the same sizes, each file rounded up to the
# volume's 512-byte units, partitions no larger than a volume.
#
#   bench/plan_fpart.sh BUILD_DIR [FILES [SECONDS [LOW HIGH [VOLUME [SEED]]]]]
#
# Installs fpart when it is missing (scripts/install-deps, as root).
set -eu
BUILD=$(realpath "$1")
shift
files=${1:-100000} seconds=${2:-3} low=${3:-250000} high=${4:-500000}
volume=${5:-1474560} seed=${6:-1}
"$(dirname "$0")/../scripts/install-deps" fpart
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sizes=$work/sizes
PAKO_BENCH_SIZES=$sizes "$BUILD/harder_scale_bench" "$files" "$seconds" "$low" "$high" \
  "$volume" "$seed" || true
start=$(date +%s.%N)
fpart -a -i "$sizes" -r 512 -s "$volume" -o "$work/part" >/dev/null 2>&1
parts=$(find "$work" -name 'part.*' | wc -l)
end=$(date +%s.%N)
echo "fpart          $parts volumes (in $(echo "$end - $start" | bc) s)"
