#!/usr/bin/env bash
# What a user installs, run by CTest from the build directory BUILD:
#   package.sh manual BUILD VERSION    the manual page formats without a warning
#   package.sh install BUILD VERSION   cmake --install into a scratch prefix
#   package.sh deb BUILD VERSION       the Debian package and what it holds
# Exits 0 when all holds, 1 with what does not, 77 when a tool it needs is
# missing (CTest then counts the test as skipped).
set -euo pipefail
mode=$1 build=$2 version=$3
unset DESTDIR  # the tests choose where things go
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*" >&2; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

# The page's title line names this version.
check_title() {
  grep -qx ".TH PAKO 1 \"[^\"]*\" \"pako $version\" \"User Commands\"" "$1" ||
    fail "$1: title line does not name pako $version: $(grep '^\.TH' "$1")"
}

case $mode in
  manual)
    command -v groff >/dev/null || skip "no groff (Debian: groff-base)"
    page=$build/pako.1
    check_title "$page"
    # -ww: every warning; -z: no output, only the diagnostics.
    out=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed: $out"
    [ -z "$out" ] || fail "groff warns about $page:"$'\n'"$out"
    # Every section a reader looks for, every switch and variable.
    for want in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT 'EXIT STATUS' \
                FILES EXAMPLES 'SEE ALSO'; do
      grep -qx "\.SH \"\?$want\"\?" "$page" || fail "no section $want"
    done
    text=$(groff -man -Tutf8 -P -cbou "$page" 2>/dev/null)
    for want in /P /M /W /V '/H secs' '/L file' --help --version PAKOCMD \
                PAKO_DRIVE_L PAKO_DRIVE_L_SIZE PAKO_MAX_FILE_SIZE PAKO_MAX_FILES \
                SHELL; do
      grep -qF -- "$want" <<<"$text" || fail "the manual never mentions $want"
    done
    ;;
  install)
    prefix=$scratch/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
    [ -x "$prefix/bin/pako" ] || fail "no bin/pako in the installed tree"
    [ -f "$prefix/share/man/man1/pako.1" ] || fail "no share/man/man1/pako.1"
    check_title "$prefix/share/man/man1/pako.1"
    got=$(cd "$prefix" && find . -type f -o -type l | sort | tr '\n' ' ')
    [ "$got" = "./bin/pako ./share/man/man1/pako.1 " ] ||
      fail "installed more or less than the program and its manual: $got"
    # The installed program runs from there and knows its version.
    out=$("$prefix/bin/pako" --version) || fail "installed pako --version failed"
    [ "$out" = "pako $version" ] || fail "installed pako --version says: $out"
    ;;
  deb)
    for tool in cpack dpkg-deb dpkg-shlibdeps; do
      command -v $tool >/dev/null || skip "no $tool (Debian: dpkg-dev)"
    done
    # The package is built from the installed files, as `cpack` does it.
    (cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" \
       >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
    debs=("$scratch"/out/pako_"$version"_*.deb)
    [ -f "${debs[0]}" ] || fail "no pako_${version}_ARCH.deb: $(ls "$scratch/out")"
    deb=${debs[0]}
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = pako ] || fail "Package: $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
      fail "Architecture: $(field Architecture)"
    [ "$(field Section)" = utils ] || fail "Section: $(field Section)"
    [ -n "$(field Maintainer)" ] || fail "no Maintainer"
    [ -n "$(field Description)" ] || fail "no Description"
    # Computed from the binary: the C and C++ run-time libraries at least.
    depends=$(field Depends)
    for lib in libc6 libstdc++6; do
      grep -q "\b$lib (>= " <<<"$depends" || fail "Depends lacks $lib: $depends"
    done
    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
    [ "$files" = "./usr/bin/pako ./usr/share/man/man1/pako.1.gz " ] ||
      fail "package holds: $files"
    dpkg-deb -x "$deb" "$scratch/root"
    gzip -t "$scratch/root/usr/share/man/man1/pako.1.gz" || fail "manual not gzip"
    out=$("$scratch/root/usr/bin/pako" --version) || fail "packaged pako --version failed"
    [ "$out" = "pako $version" ] || fail "packaged pako --version says: $out"
    ;;
  *) fail "usage: $0 manual|install|deb BUILD VERSION" ;;
esac
