#!/bin/sh
# check_exports.sh <shared library> <api dir> [emulated|winusb|libusb] [qt5|qt6]
# The library, an ELF shared object or a Windows DLL, exports the functions
# declared in tamber.h (the 35 of the adapters' interface and the library's
# own additions, named below), the emulated adapters' test
# interface in emulated builds, the Qt plug-in entry points of that Qt where
# the plug-in is linked in, and nothing else: a missing export breaks
# callers, an extra one becomes interface by accident.
# DLLs are read with $OBJDUMP (default x86_64-w64-mingw32-objdump).
set -eu
if [ $# -lt 2 ]; then
    echo "usage: sh check_exports.sh <shared library> <api dir> [emulated|winusb|libusb] [qt5|qt6]" >&2
    exit 2
fi
library=$1
api=$2
shift 2
emulated=no
entry_points=
for option in "$@"; do
    case "$option" in
        emulated) emulated=yes ;;
        winusb | libusb) ;;
        qt5) entry_points="qt_plugin_instance qt_plugin_query_metadata" ;;
        qt6) entry_points="qt_plugin_instance qt_plugin_query_metadata_v2" ;;
        *) echo "check_exports: unknown option '$option'" >&2; exit 2 ;;
    esac
done

# Every exported declaration starts a line with TAMBER_API and names its
# function before the first parenthesis.
declared() {
    sed -n 's/^TAMBER_API[^(]*[ *]\(tamber_[a-z0-9_]*\)(.*/\1/p' "$@" | sort -u
}

# The names the library exports, one a line.
exported() {
    if [ "$(head -c 2 "$library")" = MZ ]; then
        # The export table's name pointers: "[ ordinal] name".
        "${OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$library" |
            sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
            sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\)$/\1/p'
    else
        # "address type name[@version]"; every export must be a function
        # (T, W or i).
        nm -D --defined-only "$library" | awk '
            { name = $3; sub(/@.*/, "", name) }
            $2 == "A" { next }  # version definitions
            $2 != "T" && $2 != "W" && $2 != "i" { printf "FAIL: %s is exported as type %s, not a function\n", name, $2 > "/dev/stderr"; bad = 1 }
            { print name }
            END { exit bad }'
    fi
}

expected=$(mktemp)
actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT

# Beyond the 35 functions of the adapters' interface, which stay exactly as
# they are, the library adds these of its own.
own_additions="tamber_err_text tamber_version tamber_frame_read_interrupt tamber_dev_set_echo_wake
    tamber_frame_drain_bound_ms tamber_frame_send_many"
for name in $own_additions; do
    if ! declared "$api/tamber.h" | grep -qx "$name"; then
        echo "FAIL: tamber.h does not declare $name" >&2
        exit 1
    fi
done
c_functions=$(declared "$api/tamber.h" | grep -vxF "$(printf '%s\n' $own_additions)" | wc -l)
if [ "$c_functions" -ne 35 ]; then
    echo "FAIL: tamber.h declares $c_functions functions besides its own additions, expected 35" >&2
    exit 1
fi
{
    declared "$api/tamber.h"
    if [ "$emulated" = yes ]; then declared "$api/usb/emulated/tamber_emulator.h"; fi
    for name in $entry_points; do echo "$name"; done
} | sort -u >"$expected"

# Not piped into sort: a failed type check must end the script.
exported >"$actual"
sort -u "$actual" -o "$actual"

if ! diff -u "$expected" "$actual"; then
    echo "FAIL: $library exports differ (- missing, + unexpected)" >&2
    exit 1
fi
echo "OK: $library exports exactly the $(wc -l <"$actual") expected functions"
