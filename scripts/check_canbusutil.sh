#!/usr/bin/env bash
# check_canbusutil.sh <build dir> [5|6] [none]
# Qt's own canbusutil, a client from outside the project, against the
# plug-in of an emulated build, with the canbusutil of the Qt that the
# build used (or of the Qt named): it must list the plug-in's key and its
# two emulated adapters, and send a classic frame (at the default bitrate,
# 500 kbit/s, too), a remote frame and a CAN FD frame with bit-rate switch,
# each exiting 0; an unlisted interface, a bitrate of 0, an unreachable one
# and CAN FD without a data bitrate are refused, and a CAN FD frame on a
# channel started without CAN FD is not sent, with the plug-in's reason in
# canbusutil's own message. Then, on a bus shared with another process,
# 40 one-shot sends at 125 and at 250 kbit/s must each reach a listener
# there: canbusutil exits right after writeFrame (not with CANBUSUTIL, whose
# wrapper has no shared bus). Every run has a time limit.
# With "none", where no adapter is attached: the key is listed, no adapter
# is, and canfd0 is refused.
# CANBUSUTIL names another canbusutil (a wrapper that runs it under
# umockdev-wrapper or wine); the plug-in is the build's
# plugins/canbus/libqttamberfdcanbus.so or qttamberfdcanbus.dll.
set -euo pipefail

build=${1:?usage: check_canbusutil.sh <build dir> [5|6] [none]}
build=$(cd "$build" && pwd)
qt=${2:-$(sed -n 's/^TAMBER_QT_MAJOR:INTERNAL=//p' "$build/CMakeCache.txt" 2>/dev/null || true)}
case "$qt" in
    5 | 6) ;;
    *) echo "check_canbusutil: Qt $qt? 5 or 6" >&2; exit 2 ;;
esac
adapters=${3:-attached}
case "$adapters" in
    attached | none) ;;
    *) echo "check_canbusutil: '$adapters'? none, or nothing for the two emulated adapters" >&2; exit 2 ;;
esac
canbusutil=${CANBUSUTIL:-/usr/lib/qt$qt/bin/canbusutil}
key=zizaridaveraruZI
limit=30

[ -x "$canbusutil" ] ||
    { echo "FAIL: $canbusutil not found (Debian package libqt${qt}serialbus${qt}-bin)" >&2; exit 1; }
[ -f "$build/plugins/canbus/libqttamberfdcanbus.so" ] || [ -f "$build/plugins/canbus/qttamberfdcanbus.dll" ] ||
    { echo "FAIL: no plug-in in $build/plugins/canbus" >&2; exit 1; }

export QT_PLUGIN_PATH="$build/plugins"
export QT_QPA_PLATFORM=offscreen
# The checks read the plug-in's debug lines.
export QT_LOGGING_RULES="default.debug=true;tamber.*.debug=true"
output=$(mktemp)
trap 'rm -f "$output"' EXIT

# attempt <what> <canbusutil arguments...>: the output lands in $output, the
# exit status in $status.
attempt() {
    echo "--- $1: canbusutil ${*:2}"
    shift
    status=0
    timeout "$limit" "$canbusutil" "$@" >"$output" 2>&1 || status=$?
    cat "$output"
}

# run <what> <canbusutil arguments...>: canbusutil must exit 0.
run() {
    local what=$1
    attempt "$@"
    if [ "$status" -ne 0 ]; then
        echo "FAIL: $what: canbusutil exited with $status" >&2
        exit 1
    fi
}

expect_line() {
    if ! grep -qx -- "$2" "$output"; then
        echo "FAIL: $1: no line '$2'" >&2
        exit 1
    fi
}

# The frame must have reached the plug-in's writeFrame, and canbusutil
# reported no error.
expect_sent() {
    # Qt's default message pattern puts the category before the text.
    expect_line "$1" 'tamber.canbus: Norvane VELOBUSFD Device::writeFrame'
    if grep -E -q 'Cannot|Error|invalid' "$output"; then
        echo "FAIL: $1: canbusutil reported an error" >&2
        exit 1
    fi
}

# refused <what> <canbusutil arguments...>: canbusutil must give up with a
# non-zero exit before any frame reaches the plug-in.
refused() {
    local what=$1
    attempt "$@"
    if [ "$status" -eq 0 ] || [ "$status" -eq 124 ]; then
        echo "FAIL: $what: canbusutil exited with $status, not with a refusal" >&2
        exit 1
    fi
    if grep -q 'writeFrame' "$output"; then
        echo "FAIL: $what: a frame reached the plug-in" >&2
        exit 1
    fi
}

# reason <what> <text>: canbusutil's own message carries the plug-in's
# reason, quoted, apart from the plug-in's warning line.
reason() {
    if ! grep -v '^tamber\.canbus: ' "$output" | grep -qF -- "'$2'"; then
        echo "FAIL: $1: canbusutil's message does not carry '$2'" >&2
        exit 1
    fi
}

run "plug-ins" -L
expect_line "plug-ins" "$key"

if [ "$adapters" = none ]; then
    run "devices" -d "$key"
    if grep -q '^canfd' "$output"; then
        echo "FAIL: devices: an adapter is listed where none is attached" >&2
        exit 1
    fi
    refused "an interface without its adapter" -b 500000 "$key" canfd0 '123#DEADBEEF'
    expect_line "an interface without its adapter" "Cannot create CAN bus device: 'canfd0'"
    echo "OK: Qt $qt's canbusutil lists the key and no adapter, and is refused canfd0"
    exit 0
fi

run "devices" -d "$key"
expect_line "devices" canfd0
expect_line "devices" canfd1

run "classic frame" -b 500000 "$key" canfd0 '123#DEADBEEF'
expect_sent "classic frame"

# The plug-in's lines switch off by their category alone.
QT_LOGGING_RULES="default.debug=true;tamber.*.debug=false" run "debug lines off" -b 500000 "$key" canfd0 '123#DEADBEEF'
if grep -q 'Norvane' "$output"; then
    echo "FAIL: debug lines off: the plug-in still wrote its lines" >&2
    exit 1
fi

run "remote frame" -b 500000 "$key" canfd0 '123#R'
expect_sent "remote frame"

fd_payload=$(for i in $(seq 0 63); do printf '%02X' "$i"; done)
run "CAN FD frame with bit-rate switch" -f -b 500000 -a 2000000 "$key" canfd0 "123##1$fd_payload"
expect_sent "CAN FD frame with bit-rate switch"

refused "an interface that is not listed" -b 500000 "$key" canfd7 '123#DEADBEEF'
expect_line "an interface that is not listed" "Cannot create CAN bus device: 'canfd7'"

# Qt's own default settings connect: 500 kbit/s, as socketcan's back end sets.
run "the default bitrate" "$key" canfd0 '123#DEADBEEF'
expect_sent "the default bitrate"
grep -q 'tamber.canbus: canfd0: nominal 500000 bit/s: ' "$output" ||
    { echo "FAIL: the default bitrate: no timing line for 500000 bit/s" >&2; exit 1; }

refused "a bitrate of 0" -b 0 "$key" canfd0 '123#DEADBEEF'
expect_line "a bitrate of 0" 'tamber.canbus: Norvane VELOBUSFD Device::open'
reason "a bitrate of 0" 'canfd0: a bitrate of 0 bit/s is not above 0'

refused "a bitrate no timing reaches" -b 10 "$key" canfd0 '123#DEADBEEF'
reason "a bitrate no timing reaches" "canfd0: no bit timing reaches 10 bit/s within the adapter's limits"

refused "CAN FD without a data bitrate" -f -b 500000 "$key" canfd0 "123##1$fd_payload"
expect_line "CAN FD without a data bitrate" 'tamber.canbus: Norvane VELOBUSFD Device::open'
reason "CAN FD without a data bitrate" 'canfd0: no data bitrate set for CAN FD'

# Without -f the channel starts in classic mode: the FD frame is refused.
attempt "a CAN FD frame on a classic channel" -b 500000 -a 2000000 "$key" canfd0 "123##1$fd_payload"
if [ "$status" -eq 0 ] || [ "$status" -eq 124 ]; then
    echo "FAIL: a CAN FD frame on a classic channel: canbusutil exited with $status" >&2
    exit 1
fi
reason "a CAN FD frame on a classic channel" 'canfd0: CAN FD frame on a channel without CAN FD'

# One-shot sends into a bus shared with a listener in another process: each
# canbusutil writes one frame and exits at once, so only what the plug-in
# puts out before the process ends reaches the listener.
# Only this machine's own canbusutil on the emulated adapters shares a bus
# between processes; a wrapper (wine, a testbed) has none.
listener=$build/examples/bus_listener
if [ -n "${CANBUSUTIL:-}" ]; then
    echo "OK: Qt $qt's canbusutil lists, connects, sends and is refused through the plug-in (no shared bus here)"
    exit 0
fi
if [ ! -x "$listener" ]; then
    echo "FAIL: $listener not found (the examples of the build)" >&2
    exit 1
fi
shots=40
for bitrate in 125000 250000; do
    export TAMBER_EMU_SHARED_BUS="canbusutil-$$-$bitrate"
    listened=$(mktemp)
    (unset QT_LOGGING_RULES; timeout 120 "$listener" -b "$bitrate" -n "$shots" >"$listened" 2>&1) &
    pid=$!
    for _ in $(seq 600); do
        grep -q '^listening' "$listened" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    for i in $(seq "$shots"); do
        timeout "$limit" "$canbusutil" -b "$bitrate" "$key" canfd0 "$(printf '1%02X#%08X' "$i" "$i")" >"$output" 2>&1 ||
            { cat "$output"; echo "FAIL: one-shot send $i at $bitrate bit/s: canbusutil failed" >&2; exit 1; }
    done
    status=0
    wait "$pid" || status=$?
    got=$(grep -c '#' "$listened" || true)
    rm -f "$listened"
    unset TAMBER_EMU_SHARED_BUS
    if [ "$status" -ne 0 ] || [ "$got" -ne "$shots" ]; then
        echo "FAIL: one-shot sends at $bitrate bit/s: the listener got $got of $shots" >&2
        exit 1
    fi
    echo "--- one-shot sends at $bitrate bit/s: the listener in another process got all $shots"
done

echo "OK: Qt $qt's canbusutil lists, connects, sends and is refused through the plug-in"
