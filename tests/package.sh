#!/usr/bin/env bash
# What a user installs, run by CTest from the build directory BUILD:
#   package.sh manual BUILD VERSION    the manual page formats without a warning
#   package.sh install BUILD VERSION   cmake --install into a scratch prefix
#   package.sh deb BUILD VERSION       the Debian package, what it holds, lintian
#   package.sh hardening BUILD VERSION [unfortified]
#                                      the program's hardening, as readelf shows it
# Exits 0 when all holds, 1 with what does not, 77 when a tool it needs is
# missing (CTest then counts the test as skipped).
set -euo pipefail
mode=$1 build=$2 version=$3
source=$(cd "$(dirname "$0")/.." && pwd)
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
    [ "$got" = "./bin/pako ./share/doc/pako/changelog ./share/doc/pako/copyright ./share/man/man1/pako.1 " ] ||
      fail "installed more or less than the program, its manual, copyright and changelog: $got"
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
    # Computed from the binary: the C and C++ run-time libraries at least,
    # and the libraries that name the media and compute SHA-256.
    depends=$(field Depends)
    for lib in libc6 libstdc++6; do
      grep -q "\b$lib (>= " <<<"$depends" || fail "Depends lacks $lib: $depends"
    done
    for lib in libblkid1 libnettle8; do
      grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
    done
    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort | tr '\n' ' ')
    [ "$files" = "./usr/bin/pako ./usr/share/doc/pako/changelog.gz ./usr/share/doc/pako/copyright ./usr/share/lintian/overrides/pako ./usr/share/man/man1/pako.1.gz " ] ||
      fail "package holds: $files"
    dpkg-deb -x "$deb" "$scratch/root"
    doc=$scratch/root/usr/share/doc/pako
    for gz in usr/share/man/man1/pako.1.gz usr/share/doc/pako/changelog.gz; do
      gzip -t "$scratch/root/$gz" || fail "$gz is not gzip"
    done
    # The changelog's latest entry is this version; the copyright is in
    # the machine-readable format, the licence that of LICENSE.
    gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
    got=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
    [ "$got" = "$version" ] || fail "changelog's latest entry is $got, not $version"
    head -n1 "$doc/copyright" |
      grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      fail "copyright is not in the machine-readable format"
    licence=$(awk '/^License: Expat$/ {n++; next} n == 2' "$doc/copyright" | sed 's/^ //; s/^\.$//')
    [ "$licence" = "$(sed -n '/^Permission/,$p' "$source/LICENSE")" ] ||
      fail "copyright does not hold the MIT licence of LICENSE as its Expat licence"
    # lintian, as root too (the package is only looked at): no error, no
    # warning; what cannot be mended is overridden in the package, with why.
    if command -v lintian >/dev/null; then
      lint=$(lintian --allow-root --fail-on none "$deb" 2>&1) || fail "lintian failed: $lint"
      ! grep -E '^[EW]: ' <<<"$lint" || fail "lintian finds errors or warnings in the package"
    else
      echo "no lintian (Debian: lintian): the package is not linted"
    fi
    out=$("$scratch/root/usr/bin/pako" --version) || fail "packaged pako --version failed"
    [ "$out" = "pako $version" ] || fail "packaged pako --version says: $out"
    ;;
  hardening)
    # The flags of cmake/hardening.cmake, seen in the program they built:
    # position-independent, relocations read-only and bound at start-up, a
    # stack protector, and (unless built without) fortified library calls.
    command -v readelf >/dev/null || skip "no readelf (Debian: binutils)"
    program=$build/pako
    dynamic=$(readelf -dW "$program")
    grep -q 'Flags:.*\bNOW\b' <<<"$dynamic" || fail "$program is not bound at start-up (BIND_NOW)"
    grep -q 'Flags:.*\bPIE\b' <<<"$dynamic" || fail "$program is not position-independent"
    readelf -lW "$program" | grep -q GNU_RELRO || fail "$program has no read-only relocations"
    symbols=$(readelf --dyn-syms -W "$program")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
    if [ "${4:-}" != unfortified ]; then
      grep -qE '__[a-z]+_chk@' <<<"$symbols" || fail "$program calls no fortified function"
    fi
    ;;
  *) fail "usage: $0 manual|install|deb|hardening BUILD VERSION" ;;
esac
