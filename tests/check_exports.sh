#!/bin/sh
# check_exports.sh <shared library> <api dir> [emulated|winusb|libusb] [plugin]
# The library exports the functions declared in tamber.h (all 35 of them),
# the emulated adapters' test interface in emulated builds, Qt's two plug-in
# entry points where the plug-in is linked in, and nothing else: a missing
# export breaks callers, an extra one becomes interface by accident.
set -eu
if [ $# -lt 2 ]; then
    echo "usage: sh check_exports.sh <shared library> <api dir> [emulated|winusb|libusb] [plugin]" >&2
    exit 2
fi
library=$1
api=$2
shift 2
emulated=no
plugin=no
for option in "$@"; do
    case "$option" in
        emulated) emulated=yes ;;
        plugin) plugin=yes ;;
        winusb | libusb) ;;
        *) echo "check_exports: unknown option '$option'" >&2; exit 2 ;;
    esac
done

declared() {
    grep -h '^TAMBER_API' "$@" | grep -o 'tamber_[a-z0-9_]*(' | tr -d '(' | sort -u
}

expected=$(mktemp)
actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT

c_functions=$(declared "$api/tamber.h" | wc -l)
if [ "$c_functions" -ne 35 ]; then
    echo "FAIL: tamber.h declares $c_functions functions, expected 35" >&2
    exit 1
fi
{
    declared "$api/tamber.h"
    if [ "$emulated" = yes ]; then declared "$api/usb/emulated/tamber_emulator.h"; fi
    if [ "$plugin" = yes ]; then printf '%s\n' qt_plugin_instance qt_plugin_query_metadata; fi
} | sort -u >"$expected"

# "address type name[@version]"; every export must be a function (T, W or i).
nm -D --defined-only "$library" | awk '
    { name = $3; sub(/@.*/, "", name) }
    $2 == "A" { next }  # version definitions
    $2 != "T" && $2 != "W" && $2 != "i" { printf "FAIL: %s is exported as type %s, not a function\n", name, $2 > "/dev/stderr"; bad = 1 }
    { print name }
    END { exit bad }' | sort -u >"$actual"

if ! diff -u "$expected" "$actual"; then
    echo "FAIL: $library exports differ (- missing, + unexpected)" >&2
    exit 1
fi
echo "OK: $library exports exactly the $(wc -l <"$actual") expected functions"
