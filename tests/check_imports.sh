#!/bin/sh
# check_imports.sh <DLL> [qt5|qt6]
# The DLLs a Windows build of the library loads. tamber.dll (no Qt named)
# imports Windows system DLLs only: its C and C++ runtimes are linked in, so
# a program that uses it ships nothing else. The plug-in of a Qt (qt5 or
# qt6) imports system DLLs, Core and SerialBus of that Qt, and the C++
# runtime that the Qt kit ships beside them, which it must share with Qt
# (cmake/qt.cmake says why); anything else would be a DLL that a Qt
# application does not have.
# The table is read with $OBJDUMP (default x86_64-w64-mingw32-objdump).
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: sh check_imports.sh <DLL> [qt5|qt6]" >&2
    exit 2
fi
dll=$1
qt=${2:-}
case "$qt" in
    "") required= ;;
    qt5 | qt6) required="${qt}core.dll ${qt}serialbus.dll libstdc++-6.dll" ;;
    *) echo "check_imports: unknown option '$qt'" >&2; exit 2 ;;
esac

imports=$("${OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$dll" | awk '/DLL Name:/ { print tolower($3) }')
if [ -z "$imports" ]; then
    echo "FAIL: no import table found in $dll" >&2
    exit 1
fi

# What one DLL name is: a system DLL, the MinGW runtime (the plug-in's Qt
# kit's, or one that should have been linked in), Qt's, or none of these.
kind() {
    case "$1" in
        kernel32.dll | winusb.dll | setupapi.dll | ole32.dll | advapi32.dll | user32.dll | msvcrt.dll | \
            ucrtbase.dll | api-ms-win-crt-*.dll | api-ms-win-core-*.dll)
            echo system ;;
        libstdc++-6.dll | libgcc_s_seh-1.dll | libwinpthread-1.dll)
            if [ -n "$qt" ]; then echo qt; else echo runtime; fi ;;
        "${qt:-none}core.dll" | "${qt:-none}serialbus.dll") echo qt ;;
        *) echo other ;;
    esac
}

bad=0
for name in $imports; do
    case $(kind "$name") in
        system | qt) echo "  $name" ;;
        runtime)
            echo "FAIL: $dll imports $name: the MinGW runtime must be linked in statically" >&2
            bad=1 ;;
        *)
            echo "FAIL: $dll imports $name, which is not a Windows system DLL${qt:+ nor one of the $qt kit's}" >&2
            bad=1 ;;
    esac
done
for name in $required; do
    if ! printf '%s\n' "$imports" | grep -qxF "$name"; then
        echo "FAIL: $dll does not import $name" >&2
        bad=1
    fi
done
[ "$bad" -eq 0 ] || exit 1
echo "OK: $dll imports only ${qt:+the $qt kit's DLLs and }Windows system DLLs"
