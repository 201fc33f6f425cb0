#!/bin/sh
# check_plugin_exports.sh <plug-in library> <api dir> [emulated]
# The plug-in exports the access library's C functions (tamber.h), the test
# interface of the emulated adapters in emulated builds (tamber_emulator.h)
# and Qt's two plug-in entry points: those and nothing else.
set -eu
library=$1
api=$2
usb=${3:-}

declared() {
    grep -h 'TAMBER_API' "$@" | grep -o 'tamber_[a-z0-9_]*(' | tr -d '(' | sort -u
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
    if [ "$usb" = emulated ]; then declared "$api/usb/emulated/tamber_emulator.h"; fi
    echo qt_plugin_instance
    echo qt_plugin_query_metadata
} | sort -u >"$expected"

nm -D --defined-only "$library" | awk '{ sub(/@.*/, "", $3); print $3 }' | sort -u >"$actual"

if ! diff -u "$expected" "$actual"; then
    echo "FAIL: $library exports differ (- missing, + unexpected)" >&2
    exit 1
fi
echo "OK: $(wc -l <"$actual") symbols"
