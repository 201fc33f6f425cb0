#!/bin/sh
# Checks that a shared library exports exactly the functions of api/tamber.h:
# a missing one breaks every caller, an extra one becomes interface by
# accident. Builds with the emulated USB layer also export the emulator's
# test interface (tamber_emu_*). Symbols that the toolchain itself always
# defines are let through.
#
# Usage: sh check_exports.sh <path to the shared library> [emulated]

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: sh check_exports.sh <shared library> [emulated]" >&2
    exit 2
fi
library=$1
emulated=0
if [ "${2:-}" = "emulated" ]; then
    emulated=1
elif [ -n "${2:-}" ]; then
    echo "check_exports: unknown mode '$2' (only 'emulated' is known)" >&2
    exit 2
fi

if [ ! -f "$library" ]; then
    echo "check_exports: no such library: $library" >&2
    exit 2
fi
if ! command -v nm >/dev/null 2>&1; then
    echo "check_exports: nm not found" >&2
    exit 2
fi

expected="
tamber_frame_type
tamber_frame_id
tamber_frame_is_extended_id
tamber_frame_dlc2len
tamber_len2dlc
tamber_frame_data
tamber_frame_timestamp_us
tamber_list_free
tamber_list_length
tamber_dev_get
tamber_dev_get_state
tamber_dev_get_path
tamber_dev_free
tamber_dev_last_error
tamber_channel_count
tamber_channel_get_capabilities
tamber_channel_get_data_capabilities
tamber_dev_open
tamber_dev_close
tamber_dev_get_timestamp_us
tamber_list_scan
tamber_frame_send
tamber_frame_read
tamber_frame_read_many
tamber_channel_set_timing
tamber_channel_set_data_timing
tamber_channel_set_bitrate
tamber_channel_start
tamber_channel_stop
tamber_channel_set_termination
tamber_set_clksrc
tamber_channel0_swcan
tamber_channel0_swcan_dm
tamber_channel_auto_set_bitrate
tamber_channel_auto_set_fd_bitrate
"

symbols=$(nm -D --defined-only "$library") || {
    echo "check_exports: nm could not read the dynamic symbols of $library" >&2
    exit 2
}

# nm prints "address type name", the name possibly with @version or
# @@version; version definitions themselves show as absolute (A) symbols.
printf '%s\n' "$symbols" | awk -v expected="$expected" -v emulated="$emulated" -v library="$library" '
BEGIN {
    count = split(expected, list, "\n")
    wanted = 0
    for (i = 1; i <= count; ++i) {
        if (list[i] != "") { want[list[i]] = 1; ++wanted }
    }
    split("_init _fini _edata _end __bss_start __bss_start__ __bss_end__ _bss_end__ __end__", names, " ")
    for (i in names) toolchain[names[i]] = 1
    problems = 0
}
NF >= 2 {
    type = $(NF - 1)
    name = $NF
    version = ""
    at = index(name, "@")
    if (at > 0) {
        version = substr(name, at)
        sub(/^@+/, "", version)
        name = substr(name, 1, at - 1)
        versions[version] = 1
    }
    if (type == "A") { absolute[name] = 1; next }
    if (name in want) {
        if (type != "T" && type != "W" && type != "i") {
            printf "check_exports: %s is exported as a symbol of type %s, not as a function\n", name, type
            ++problems
        }
        seen[name] = 1
        next
    }
    if (emulated == 1 && name ~ /^tamber_emu_/) next
    if (name in toolchain) next
    printf "check_exports: unexpected export: %s (type %s)\n", name, type
    ++problems
}
END {
    for (name in absolute) {
        if (!(name in versions) && !(name in toolchain)) {
            printf "check_exports: unexpected export: %s (type A)\n", name
            ++problems
        }
    }
    missing = 0
    for (i = 1; i <= count; ++i) {
        if (list[i] != "" && !(list[i] in seen)) {
            printf "check_exports: missing export: %s\n", list[i]
            ++missing
        }
    }
    problems += missing
    if (problems > 0) {
        printf "check_exports: %s: %d problem(s); it must export exactly the %d functions of tamber.h%s\n",
               library, problems, wanted, emulated == 1 ? " and tamber_emu_*" : ""
        exit 1
    }
    printf "check_exports: %s exports exactly the %d functions of tamber.h%s\n",
           library, wanted, emulated == 1 ? " (and the emulator interface)" : ""
}
'
