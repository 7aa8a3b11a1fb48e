#!/usr/bin/env bash
# Compiles every native module for 64-bit and 32-bit Windows with MinGW-w64, against the
# interpreter's own headers and the Windows pyconfig.h kept in .ci/windows/, warnings as errors.
# MinGW is not MSVC: this catches POSIX-only calls, size assumptions (32-bit long, 32-bit
# Py_ssize_t on i686) and GCC-only code, not MSVC's own warnings. Nothing is linked.
set -euo pipefail
cd "$(dirname "$0")/.."

log() { printf '\n=== %s\n' "$*"; }

if ! command -v x86_64-w64-mingw32-g++ >/dev/null 2>&1 || ! command -v i686-w64-mingw32-g++ >/dev/null 2>&1; then
    log "installing MinGW-w64"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq g++-mingw-w64-x86-64 g++-mingw-w64-i686 >/dev/null
fi

pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
newest() {  # newest installed patch release of a minor version, or nothing
    local found=() d
    for d in "$pyenv_root"/versions/"$1".*; do
        [ -d "$d/include/python$1" ] && found+=("$d")
    done
    [ "${#found[@]}" -gt 0 ] || return 0
    printf '%s\n' "${found[@]}" | sort -V | tail -n 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sources=(native/*/*.cpp)
flags=(-std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -Inative/support)
status=0
for version in 3.8 3.13; do
    interpreter=$(newest "$version")
    [ -n "$interpreter" ] || { echo "CPython $version headers not found under $pyenv_root" >&2; exit 1; }
    # Python.h includes "pyconfig.h" from its own folder: the copy holds the Windows one.
    include="$work/include-$version"
    cp -r "$interpreter/include/python$version" "$include"
    cp ".ci/windows/$version/pyconfig.h" "$include/pyconfig.h"
    # The 3.8 configuration leaves MS_WIN64 to the compiler's command line, as MSVC builds set it.
    win64=()
    [ "$version" = 3.8 ] && win64=(-DMS_WIN64)
    for source in "${sources[@]}"; do
        object="$work/$(basename "$source" .cpp).o"
        if x86_64-w64-mingw32-g++ "${flags[@]}" "${win64[@]}" -I"$include" -c "$source" -o "$object"; then
            echo "ok   x86_64 $version $source"
        else
            echo "FAIL x86_64 $version $source"; status=1
        fi
        # SSE2 arithmetic so that doubles round as CPython's do (no x87 excess precision).
        if i686-w64-mingw32-g++ "${flags[@]}" -msse2 -mfpmath=sse -I"$include" -c "$source" -o "$object"; then
            echo "ok   i686   $version $source"
        else
            echo "FAIL i686   $version $source"; status=1
        fi
    done
done
exit "$status"
