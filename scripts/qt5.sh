#!/usr/bin/env bash
# The plug-in built for Qt 5.15 beside the main build's Qt 6 one, from the
# same sources: natively and under ASan+UBSan, its suites, the example
# client, and (natively) Qt 5's canbusutil against it. The C library's
# suites do not depend on Qt and run in the main build only, so only the
# plug-in, its suites and the client are built here.
#
#   scripts/qt5.sh [folder]    build folders go under it (default: the top)
#
# Needs qtbase5-dev, libqt5serialbus5-dev and libqt5serialbus5-bin.
# Exits non-zero, saying what failed, on the first failure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

say() { printf '\n==> qt5: %s\n' "$*"; }
fail() {
    printf '\nqt5: FAILED: %s\n' "$*" >&2
    exit 1
}

# build <dir> <cmake args...>: configures for Qt 5 and builds what Qt touches.
build() {
    local dir=$1
    shift
    mkdir -p "$dir"
    # For /usr: ./run test packages the native build's plug-in.
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBER_USB=emulated -DTAMBER_QT=5 \
        -DCMAKE_INSTALL_PREFIX=/usr "$@" \
        >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; fail "configuring $dir"; }
    local suites
    suites=$(cd "$dir" && ctest -N -R '^plugin_' | sed -n 's/^ *Test *#[0-9]*: //p')
    [ -n "$suites" ] || fail "$dir has no plug-in suites"
    # shellcheck disable=SC2086 # one target a word
    cmake --build "$dir" -j"$jobs" --target qttamberfdcanbus canbus_client bus_listener $suites ||
        fail "building $dir"
}

# check <dir>: the plug-in's suites and its export check, then the client.
check() {
    local dir=$1
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j"$jobs" -R '^(plugin_.*|exports_qttamberfdcanbus)$') ||
        fail "the plug-in's suites ($dir)"
    QT_PLUGIN_PATH="$dir/plugins" timeout 120 "$dir/examples/canbus_client" || fail "the example client ($dir)"
}

say "native build"
build "$out/build-qt5"
check "$out/build-qt5"

say "Qt 5's canbusutil against the plug-in"
timeout 300 bash "$top/scripts/check_canbusutil.sh" "$out/build-qt5" 5 || fail "canbusutil"

say "AddressSanitizer + UndefinedBehaviorSanitizer"
build "$out/build-qt5-asan" -DTAMBER_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    check "$out/build-qt5-asan"

say "all Qt 5 checks passed"
