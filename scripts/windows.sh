#!/usr/bin/env bash
# The Windows check, on Linux: cross-builds the access library with mingw-w64
# (the WinUSB DLL, the C tests on the emulated adapter, and the C tests
# through the WinUSB layer on the testbed), checks the DLL's export and import
# tables, and runs the builds' tests under wine.
#
#   scripts/windows.sh [folder]    build folders go under it (default build-windows)
#
# The WinUSB testbed: a program built for Windows finds the testbed's two
# adapters when winusb.dll from <folder>/testbed/tests sits beside it and it
# runs as testbeds/winusb/in_prefix.sh does (WINEDLLOVERRIDES="winusb=n", in a
# copy of the prefix <folder>/testbed-prefix that testbed_prefix makes).
#
# Needs g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64, wine and wine64.
# Exits non-zero, saying what failed, on the first failure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-build-windows}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
toolchain=$top/cmake/mingw-w64-x86_64.cmake
objdump=x86_64-w64-mingw32-objdump

say() { printf '\n==> windows: %s\n' "$*"; }
fail() {
    printf '\nwindows: FAILED: %s\n' "$*" >&2
    exit 1
}

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix "$objdump" wine wineserver cmake ctest timeout; do
    command -v "$tool" >/dev/null ||
        fail "$tool not found (packages: g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64)"
done

# configure_and_build <dir> <TAMBER_USB> [cmake arguments...]
configure_and_build() {
    local dir=$1 usb=$2
    shift 2
    timeout 600 cmake -S "$top" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAMBER_USB="$usb" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; fail "configuring the $usb cross-build ($dir)"; }
    timeout 3600 cmake --build "$dir" -j"$jobs" || fail "building the $usb cross-build ($dir)"
}

# --- The DLL -------------------------------------------------------------

say "cross-build: the access library on WinUSB (tamber.dll)"
configure_and_build "$out/winusb" winusb
dll=$out/winusb/api/tamber.dll
[ -f "$dll" ] || fail "$dll was not built"
"$objdump" -p "$dll" >"$out/tamber.dll.objdump" || fail "$objdump -p $dll"

say "exports: exactly the tamber_* functions of api/tamber.h"
OBJDUMP=$objdump sh "$top/tests/check_exports.sh" "$dll" "$top/api" winusb ||
    fail "tamber.dll's export table differs from api/tamber.h"

say "imports: system DLLs only"
awk '/DLL Name:/ { print $3 }' "$out/tamber.dll.objdump" >"$out/imports"
[ -s "$out/imports" ] || fail "no import table found in $dll"
while read -r name; do
    lower=$(printf '%s' "$name" | tr '[:upper:]' '[:lower:]')
    case "$lower" in
        libstdc++*.dll | libgcc_s_*.dll | libwinpthread*.dll)
            fail "tamber.dll imports $name: the mingw runtime must be linked in statically" ;;
        kernel32.dll | winusb.dll | setupapi.dll | ole32.dll | advapi32.dll | user32.dll | msvcrt.dll | \
            ucrtbase.dll | api-ms-win-crt-*.dll | api-ms-win-core-*.dll)
            echo "  $name" ;;
        *)
            fail "tamber.dll imports $name, which is not a Windows system DLL" ;;
    esac
done <"$out/imports"

# --- The C tests on the emulated adapter ---------------------------------

say "cross-build: the C tests on the emulated adapter"
configure_and_build "$out/emulated" emulated

# --- wine ------------------------------------------------------------------

# A prefix of its own, made quietly: no display, no Mono or Gecko installer.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tamber-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    timeout 60 wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

say "wine: a fresh prefix ($WINEPREFIX)"
timeout 600 wine wineboot -i >"$out/wineboot.log" 2>&1 || { cat "$out/wineboot.log"; fail "wine could not create its prefix"; }
timeout 300 wineserver -w || fail "wine's first start did not settle"

# run_tests <dir> <what>: ctest runs each program through wine, the emulator
# the toolchain file names.
run_tests() {
    local dir=$1 what=$2
    say "under wine: $what"
    (cd "$dir" && timeout 3000 ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 600) ||
        fail "$what under wine ($dir)"
}
run_tests "$out/winusb" "the WinUSB DLL and layer tests"
run_tests "$out/emulated" "the C tests on the emulated adapter"

# --- The WinUSB testbed ----------------------------------------------------

# testbed_prefix <testbed build> <prefix>: a copy of the run's fresh prefix
# with the testbed's default adapters plugged in. Every program then runs in
# a copy of it (testbeds/winusb/in_prefix.sh), with its adapters to itself.
testbed_prefix() {
    local build=$1 prefix=$2
    rm -rf "$prefix"
    timeout 120 wineserver -w  # the run's prefix settled before it is copied
    cp -a "$WINEPREFIX" "$prefix"
    WINEPREFIX=$prefix WINEDLLOVERRIDES="winusb=n;mscoree,mshtml=" \
        timeout 120 wine "$build/tests/tamber_testbed_prepare.exe" ||
        fail "the testbed's adapters could not be plugged into $prefix"
    WINEPREFIX=$prefix timeout 120 wineserver -w
}

# The C suites through the shipped WinUSB layer, wine's SetupAPI and
# CreateFileW, on the testbed's winusb.dll: once with every read queued, and
# the read suites again with reads that find records waiting completing at
# once.
winusb_testbed() {
    say "cross-build: the C tests through the WinUSB layer on the testbed"
    configure_and_build "$out/testbed" winusb -DTAMBER_USB_TESTBED=ON -DTAMBER_BUILD_EXAMPLES=OFF
    testbed_prefix "$out/testbed" "$out/testbed-prefix"
    export TAMBER_WINE_PREFIX=$out/testbed-prefix
    run_tests "$out/testbed" "the C tests through the WinUSB layer on the testbed"
    say "under wine: the read suites with reads that complete at once"
    (cd "$out/testbed" && TAMBER_TESTBED_COMPLETION=at_once timeout 1200 ctest --output-on-failure \
        --no-tests=error -j"$jobs" --timeout 600 -R '^(frame|transfer|concurrency|channel)_test$') ||
        fail "the read suites with reads that complete at once ($out/testbed)"
}
start=$(date +%s)
winusb_testbed
echo "windows: the WinUSB testbed stage took $(($(date +%s) - start)) s"

say "all Windows checks passed"
