# What the bench scripts share (sourced, not run): timing a command with
# perf stat, medians, fresh volumes on loop images or tmpfs, and load made
# on purpose. The sourcing script sets `work` (a fresh directory) and calls
# bench_cleanup from its EXIT trap.
#
# A measurement is one line "WALL CPU SWITCHES PEAK_KIB" appended to
# $work/t.LABEL: wall and processor time (task-clock: user + system of the
# command and every child) in seconds, context switches, and the largest
# resident size of the command or of a child it waited for.

bench_mounts=
bench_loops=
bench_spinners=

bench_need_root() {
  [ "$(id -u)" = 0 ] || { echo "$1: needs root (mount, losetup)" >&2; exit 2; }
}

# Installs what the scripts use when it is missing (rsync from Debian too).
bench_install() {
  "$(dirname "$0")/../scripts/install-deps" linux-perf time rsync "$@"
}

bench_load() { echo "load $1: $(cat /proc/loadavg)"; }

# measure LABEL CMD...: runs CMD once, its output discarded.
measure() {
  label=$1
  shift
  if ! perf stat -x ' ' -e task-clock,context-switches -o "$work/perf.out" -- \
      /usr/bin/time -f %M -o "$work/rss.out" "$@" >/dev/null 2>"$work/err" </dev/null; then
    echo "$label failed: $*" >&2
    cat "$work/err" >&2
    return 1
  fi
  # With -x, perf gives no elapsed time: the wall clock is read here, less
  # what starting perf and time costs (measured once, see bench_calibrate).
  awk -v rss="$(tail -n 1 "$work/rss.out")" '
    $3 == "task-clock" { cpu = $1 / 1000 }
    $2 == "context-switches" || $3 == "context-switches" { sw = $1 }
    END { printf "%s %s %s\n", cpu, sw, rss }' "$work/perf.out" >"$work/m.out"
}

# timed LABEL CMD...: measure with the wall time, appended to $work/t.LABEL.
timed() {
  label=$1
  shift
  t0=$(date +%s%N)
  measure "$label" "$@" || return 1
  t1=$(date +%s%N)
  printf '%s %s\n' "$(awk -v a="$t0" -v b="$t1" -v c="$bench_overhead" \
    'BEGIN { printf "%.4f", (b - a) / 1e9 - c }')" "$(cat "$work/m.out")" >>"$work/t.$label"
}

# The time that starting perf, time and date adds to a wall time: the
# median of nine runs of `true`.
bench_overhead=0
bench_calibrate() {
  for _ in 1 2 3 4 5 6 7 8 9; do timed calibrate true; done
  bench_overhead=$(column_median calibrate 1)
  rm -f "$work/t.calibrate"
}

# column_median LABEL N: the median of field N of $work/t.LABEL.
column_median() {
  awk -v n="$2" '{ print $n }' "$work/t.$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'
}

column_best() {
  awk -v n="$2" '{ print $n }' "$work/t.$1" | sort -g | head -n 1
}

# report LABEL REFERENCE [FILES]: one line: the medians of wall and processor
# time, both as ratios to REFERENCE's, the best wall time, the context
# switches, the peak memory (and per file, when FILES is given).
report() {
  w=$(column_median "$1" 1)
  c=$(column_median "$1" 2)
  rw=$(column_median "$2" 1)
  rc=$(column_median "$2" 2)
  awk -v l="$1" -v w="$w" -v c="$c" -v rw="$rw" -v rc="$rc" -v b="$(column_best "$1" 1)" \
    -v s="$(column_median "$1" 3)" -v m="$(column_median "$1" 4)" -v f="${3:-0}" 'BEGIN {
      printf "  %-26s wall %8.3f s (best %.3f) x%.2f   cpu %8.3f s x%.2f   switches %d   peak %d KiB",
        l, w, b, (rw > 0 ? w / rw : 0), c, (rc > 0 ? c / rc : 0), s, m
      if (f > 0) printf " (%.0f B a file)", m * 1024 / f
      printf "\n" }'
}

# fresh_volume KIND DIR SIZE: a freshly made file system mounted at DIR:
# tmpfs, or ext4, exfat (mount.exfat-fuse) or ntfs (ntfs-3g) on an image
# in $work through a loop device.
fresh_volume() {
  kind=$1 dir=$2 size=$3
  mkdir -p "$dir"
  if [ "$kind" = tmpfs ]; then
    mount -t tmpfs -o "size=$size" tmpfs "$dir"
  else
    img=$work/$(basename "$dir").img
    rm -f "$img"
    truncate -s "$size" "$img"
    case $kind in
      ext4) mkfs.ext4 -q -F -N "${BENCH_INODES:-0}" "$img" 2>/dev/null ||
              mkfs.ext4 -q -F "$img" ;;
      ext2) mkfs.ext2 -q -F -m 0 "$img" ;;
      exfat) mkfs.exfat "$img" >/dev/null ;;
      ntfs) mkntfs -F -Q "$img" >/dev/null 2>&1 ;;
    esac
    loop=$(losetup -f --show "$img")
    bench_loops="$bench_loops $loop"
    case $kind in
      exfat) mount.exfat-fuse "$loop" "$dir" >/dev/null ;;
      ntfs) ntfs-3g "$loop" "$dir" ;;
      *) mount "$loop" "$dir" ;;
    esac
  fi
  bench_mounts="$dir $bench_mounts"
}

# drop_volume DIR: unmounts what fresh_volume mounted there and frees its
# loop device and image. Each device is detached once and forgotten: a
# device number freed here may be taken at once by another process (a test
# beside the bench), and a second detach would take its volume away.
drop_volume() {
  dir=$1
  dev=$(findmnt -n -o SOURCE --target "$dir" 2>/dev/null || true)
  while mountpoint -q "$dir"; do umount "$dir" 2>/dev/null || { sleep 0.2; umount -l "$dir"; }; done
  # A FUSE daemon may still hold the loop device a moment after umount:
  # the detach takes effect once it lets go.
  case " $bench_loops " in
    *" $dev "*)
      losetup -d "$dev" 2>/dev/null || true
      bench_loops=$(printf '%s\n' $bench_loops | grep -vx -- "$dev" | tr '\n' ' ')
      ;;
  esac
  rm -f "$work/$(basename "$dir").img"
}

# spin N: N processes that keep a processor busy each, for at most an hour,
# ended by bench_cleanup.
spin() {
  i=0
  while [ "$i" -lt "$1" ]; do
    timeout 3600 sh -c 'while :; do :; done' &
    bench_spinners="$bench_spinners $!"
    i=$((i + 1))
  done
}

bench_cleanup() {
  for p in $bench_spinners; do kill "$p" 2>/dev/null || true; done
  for d in $bench_mounts; do
    while mountpoint -q "$d"; do umount "$d" 2>/dev/null || umount -l "$d"; done
  done
  for l in $bench_loops; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}

# make_files DIR COUNT MIN MAX [PREFIX]: COUNT files of MIN to MAX bytes
# (the sizes seeded, so the same every time) of random data in DIR.
make_files() {
  python3 - "$@" <<'EOF'
import os, random, sys
d, n, lo, hi = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
p = sys.argv[5] if len(sys.argv) > 5 else "f"
os.makedirs(d, exist_ok=True)
r = random.Random(20270105 + n + lo)
block = os.urandom(1 << 20)
for i in range(n):
    size = r.randint(lo, hi)
    with open(os.path.join(d, "%s%07d.bin" % (p, i)), "wb") as f:
        while size > 0:
            k = min(size, len(block))
            off = r.randrange(0, len(block) - k + 1)
            f.write(block[off:off + k])
            size -= k
EOF
}
