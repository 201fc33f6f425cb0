#!/usr/bin/env bash
# check_msvc_import_lib.sh <windows zip>
# Proves the archive's tamber.lib as an MSVC program uses it: compiles
# tests/msvc/version_check.c with clang-cl in MSVC mode against the archive's
# tamber.h, links it with lld-link against tamber.lib and no C runtime, runs
# it under wine beside the archive's tamber.dll, and the program checks
# tamber_version() against the header. No Windows SDK is at hand here: the
# little of windows.h and winusb.h that it takes is in tests/msvc/sdk, and
# kernel32's import library is made from tests/msvc/kernel32.def. Exits non-zero, saying what failed.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
zip=$(realpath "${1:?usage: check_msvc_import_lib.sh <windows zip>}")
work=$(mktemp -d)
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    timeout 60 wineserver -k >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: msvc: $*" >&2
    exit 1
}

tool() {
    local name
    for name in "$@"; do
        if command -v "$name" >/dev/null; then
            echo "$name"
            return
        fi
    done
    fail "none of $* found (packages clang-14, lld-14, llvm-14)"
}
clang_cl=$(tool clang-cl clang-cl-14)
lld_link=$(tool lld-link lld-link-14)
dlltool=$(tool llvm-dlltool llvm-dlltool-14)

unzip -q "$zip" -d "$work/unpacked" || fail "unzip $zip"
archive=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d)
for file in tamber.dll tamber.lib tamber.h; do
    [ -f "$archive/$file" ] || fail "the archive holds no $file"
done

mkdir -p "$work/run"
"$dlltool" -m i386:x86-64 -d "$top/tests/msvc/kernel32.def" -l "$work/kernel32.lib" || fail "kernel32.lib"
"$clang_cl" --target=x86_64-pc-windows-msvc /nologo /c /O2 /GS- /W4 /WX \
    /imsvc "$top/tests/msvc/sdk" /I "$archive" /Fo"$work/version_check.obj" -- "$top/tests/msvc/version_check.c" ||
    fail "clang-cl could not compile tests/msvc/version_check.c"
"$lld_link" /nologo /subsystem:console /entry:start /nodefaultlib /out:"$work/run/version_check.exe" \
    "$work/version_check.obj" "$archive/tamber.lib" "$work/kernel32.lib" 2>&1 ||
    fail "lld-link could not link against tamber.lib"
cp "$archive/tamber.dll" "$work/run/"

timeout 600 wine wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; fail "wine could not create its prefix"; }
output=$(cd "$work/run" && timeout 120 wine ./version_check.exe | tr -d '\r') || { echo "$output"; fail "the program failed under wine"; }
echo "$output"
grep -q ": the header's version$" <<<"$output" || fail "the program said nothing of the version"
echo "OK: an MSVC-mode program links tamber.lib and runs on tamber.dll under wine"
