#!/usr/bin/env bash
# House rules of the source tree, run by CTest:
#   layers.sh syscalls SRC   no code outside SRC/platform and SRC/volume calls
#                            the system-call table or includes platform/sys.h
#                            (tests may, to inject faults); file and volume
#                            identity (statx, mountinfo) is read in
#                            platform/files and volume/mount_table only
#   layers.sh includes SRC   includes between the folders of SRC go one way:
#                            run -> place, copy, disk -> volume -> base ->
#                            platform; no cycle between folders, and no two
#                            units (x.h with x.cc) that include each other
#   layers.sh words ROOT     the code, tests, scripts and docs under ROOT speak
#                            of PAKO in its own words (see WORDS)
#   layers.sh names BUILD    every test in BUILD has a name a person can
#                            type: letters, digits and _ . / only, and a
#                            parameterised case named by what it tries, not
#                            by its index
#   layers.sh selftest       the checks fail on trees that break them
# Each prints what breaks the rule and exits 1; 0 when the tree keeps it.
set -euo pipefail


# What each folder may include besides itself.
declare -A MAY_INCLUDE=(
  [run]="place copy disk volume base platform"
  [place]="volume base platform"
  [copy]="volume base platform"
  [disk]="volume base platform"
  [volume]="base platform"
  [base]="platform"
  [platform]=""
)
# The folders whose code reaches the system itself, through the table.
SYSCALL_FOLDERS="platform volume"

# Words that describe PAKO as a copy of something else, or a fault rule by
# another name; built from pieces so that this file passes its own check.
WORDS="\\b(orig""inal|sp""ecs?)\\b"
WORD_PATHS=(src tests tools bench fuzz scripts cmake doc README.md CMakeLists.txt)

check_words() {
  local root=$1 p paths=()
  for p in "${WORD_PATHS[@]}"; do [ -e "$root/$p" ] && paths+=("$p"); done
  if (cd "$root" && grep -rniE "$WORDS" "${paths[@]}"); then
    echo "words of our own, please: a fault rule is a rule, PAKO is its own program" >&2
    return 1
  fi
}

sources() {  # every C++ file under $1, relative to it
  (cd "$1" && find . -type f \( -name '*.cc' -o -name '*.h' \) | sed 's|^\./||' | sort)
}

check_syscalls() {
  local src=$1 bad=0 f
  while read -r f; do
    case " $SYSCALL_FOLDERS " in *" ${f%%/*} "*) continue ;; esac
    case $f in *_test.cc) continue ;; esac
    # platform::sys.NAME, or sys.NAME after a using of the table.
    if grep -nE '#[[:space:]]*include[[:space:]]*"platform/sys\.h"|(^|[^A-Za-z0-9_])sys\.[A-Za-z_]+|platform::sys\b' \
        "$src/$f" | sed "s|^|$f:|"; then
      bad=1
    fi
  done < <(sources "$src")
  [ $bad = 0 ] || echo "system calls outside src/platform and src/volume: go through their functions" >&2
  local identity=0
  while read -r f; do
    case $f in platform/files*|volume/mount_table*|platform/sys.*|platform/fault*) continue ;; esac
    # Code, not comments that speak of them.
    if grep -nwE 'statx|mountinfo' "$src/$f" | grep -vE '^[0-9]+:[[:space:]]*//' |
        sed "s|^|$f:|" | grep .; then
      identity=1
    fi
  done < <(sources "$src")
  [ $identity = 0 ] || echo "file and volume identity: ask platform/files or volume/mount_table" >&2
  [ $identity = 0 ] || bad=1
  return $bad
}

check_includes() {
  local src=$1 bad=0 f edges
  edges=$(mktemp)
  while read -r f; do
    local from=${f%%/*}
    [ "$from" = "$f" ] && continue  # a file at the top of src
    if [ -z "${MAY_INCLUDE[$from]+set}" ]; then
      echo "$f: folder $from has no place in the include order" >&2
      bad=1
      continue
    fi
    local line to
    while IFS= read -r line; do
      to=$(sed -E 's|^[^"]*"([^/"]+)/.*|\1|' <<<"$line")
      [ -d "$src/$to" ] || continue  # gtest, the test support, ...
      [ "$to" = "$from" ] && continue
      echo "$from $to" >>"$edges"
      case " ${MAY_INCLUDE[$from]} " in
        *" $to "*) ;;
        *) echo "$f: $from may not include $to (${line#*#})" >&2; bad=1 ;;
      esac
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$src/$f" || true)
  done < <(sources "$src")
  # A cycle between folders, whatever the table above allows.
  if ! sort -u "$edges" | tsort >/dev/null 2>"$edges.err"; then
    sed 's/^/folders include each other: /' "$edges.err" >&2
    bad=1
  fi
  rm -f "$edges" "$edges.err"
  check_units "$src" || bad=1
  return $bad
}

# No two units (a header and its source: x.h and x.cc) include each other:
# one of them must be the lower, so that it can be read, built and tested
# without the other.
check_units() {
  local src=$1 f unit to bad=0
  declare -A uses=()
  while read -r f; do
    case $f in *_test.cc) continue ;; esac
    unit=${f%.*}
    while IFS= read -r to; do
      [ "$to" = "$unit" ] || uses["$unit $to"]=1
    done < <(sed -nE 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)\.h".*|\1|p' "$src/$f")
  done < <(sources "$src")
  local pair a b
  for pair in "${!uses[@]}"; do
    read -r a b <<<"$pair"
    [[ $a < $b ]] || continue
    [ -n "${uses["$b $a"]+set}" ] || continue
    echo "$a and $b include each other" >&2
    bad=1
  done
  return $bad
}

# Test names, one a line, on standard input.
check_names() {
  local names bad
  names=$(cat)
  bad=$(grep -E '[^A-Za-z0-9_./]|/[0-9]+$' <<<"$names" || true)
  [ -z "$bad" ] || { echo "test names a person cannot type or tell apart:"$'\n'"$bad" >&2; return 1; }
}

selftest() {
  t=$(mktemp -d)
  trap 'rm -rf "$t"' EXIT
  mkdir -p "$t"/{run,place,copy,disk,volume,base,platform}
  echo '#include "platform/sys.h"' >"$t/platform/files.cc"
  echo 'n = sys.read(fd, b, 1);' >"$t/volume/drive.cc"
  echo '#include "volume/drive.h"' >"$t/copy/copier.cc"
  echo '#include "volume/names.h"' >"$t/volume/drive.h"
  echo '#include "base/fatal.h"' >"$t/place/select.cc"
  echo '#include "platform/files.h"' >"$t/base/log.cc"
  echo 'int x = platform::sys.read(0, 0, 0);' >"$t/place/select_test.cc"
  check_syscalls "$t" 2>/dev/null || { echo "selftest: clean tree refused (syscalls)"; return 1; }
  check_includes "$t" 2>/dev/null || { echo "selftest: clean tree refused (includes)"; return 1; }

  local bad
  for bad in '#include "platform/sys.h"' '  n = sys.write(fd, b, 1);' \
             'platform::sys.close(3);' 'statx(fd, "", 0, 0, &st);'; do
    echo "$bad" >"$t/run/driver.cc"
    if check_syscalls "$t" >/dev/null 2>&1; then
      echo "selftest: not caught: $bad"; return 1
    fi
  done
  rm "$t/run/driver.cc"

  for bad in 'base/x.cc:#include "run/driver.h"' 'place/x.cc:#include "copy/copier.h"' \
             'platform/x.h:  #  include "base/fatal.h"' 'extra/x.cc:#include "base/fatal.h"' \
             'base/x.cc:#include "volume/drive.h"' 'copy/x.cc:#include "place/probe.h"'; do
    mkdir -p "$t/$(dirname "${bad%%:*}")"
    echo "${bad#*:}" >"$t/${bad%%:*}"
    if check_includes "$t" >/dev/null 2>&1; then
      echo "selftest: not caught: $bad"; return 1
    fi
    rm "$t/${bad%%:*}"
  done
  rmdir "$t/extra"
  # A unit pair in one folder: the header of one, the source of the other.
  echo '#include "volume/names.h"' >"$t/volume/drive.h"
  echo '#include "volume/drive.h"' >"$t/volume/names.cc"
  if check_includes "$t" >/dev/null 2>&1; then
    echo "selftest: units that include each other not caught"; return 1
  fi
  rm "$t/volume/names.cc"

  # A cycle through folders the table does not know is still a cycle.
  MAY_INCLUDE[one]="two"
  MAY_INCLUDE[two]="one"
  mkdir "$t/one" "$t/two"
  echo '#include "two/b.h"' >"$t/one/a.cc"
  echo '#include "one/a.h"' >"$t/two/b.cc"
  if check_includes "$t" >/dev/null 2>&1; then
    echo "selftest: cycle not caught"; return 1
  fi
  mkdir -p "$t/doc"
  echo "a fault rule" >"$t/doc/x.md"
  check_words "$t" >/dev/null 2>&1 || { echo "selftest: clean words refused"; return 1; }
  for bad in "as in the Orig""inal" "a bad sp""ec" "two sp""ecs"; do
    echo "$bad" >"$t/doc/x.md"
    if check_words "$t" >/dev/null 2>&1; then
      echo "selftest: not caught: $bad"; return 1
    fi
  done
  printf 'house.words\nValues/EnvOptions.SwitchesAndWarnings/PMW_run_together\n' |
    check_names 2>/dev/null || { echo "selftest: clean names refused"; return 1; }
  for bad in 'Values/EnvOptions.SwitchesAndWarnings/24-byte object <FC-91>' \
             'Calls/Faults.EndOrGoOnAsTheyShould/ReadErrorMidFile  # GetParam() = 1' \
             'Values/EnvOptions.SwitchesAndWarnings/0'; do
    if check_names <<<"$bad" >/dev/null 2>&1; then
      echo "selftest: not caught: $bad"; return 1
    fi
  done
  echo "selftest: every check catches what it should"
}

case ${1:-} in
  syscalls) check_syscalls "$2" ;;
  includes) check_includes "$2" ;;
  words) check_words "$2" ;;
  names) ctest --test-dir "$2" -N | sed -n 's/^ *Test *#[0-9]*: //p' | check_names ;;
  selftest) selftest ;;
  *) echo "usage: $0 syscalls|includes SRC | words ROOT | names BUILD | selftest" >&2; exit 2 ;;
esac
