#!/usr/bin/env bash
# check_install.sh <build dir>
# Installs a built tree into a fresh prefix and uses it the way another
# project would: the versioned library and its links, the headers, then one
# small C program (tests/install) built through find_package(tamber) and
# again through pkg-config, each run against the installed library; last,
# Qt finds the installed plug-in with the QT_PLUGIN_PATH that the README
# gives, and the example of docs/testing-with-emulated-adapters.md builds
# against the installed package and passes on the installed plug-in.
# Exits non-zero, saying what failed, on the first failure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: check_install.sh <build dir>}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
    echo "FAIL: install: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

libdir=$(dirname "$(find "$prefix" -name libtamber.so.1 -print -quit)")
[ -d "$libdir" ] && [ "$libdir" != . ] || fail "no libtamber.so.1 under $prefix"
version=$(sed -n 's/^project([a-z]* VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ "$(readlink "$libdir/libtamber.so")" = libtamber.so.1 ] || fail "libtamber.so does not point to libtamber.so.1"
[ "$(readlink "$libdir/libtamber.so.1")" = "libtamber.so.$version" ] || fail "libtamber.so.1 does not point to libtamber.so.$version"
readelf -d "$libdir/libtamber.so.$version" | grep -q 'SONAME.*\[libtamber\.so\.1\]' || fail "the library's SONAME is not libtamber.so.1"
[ -f "$prefix/include/tamber/tamber.h" ] || fail "no include/tamber/tamber.h"
if grep -q '^TAMBER_USB:STRING=emulated$' "$build/CMakeCache.txt"; then
    emulated=yes
    for header in tamber_emulator.h tamber_emulator_loader.h tamber_emulator_functions.h; do
        [ -f "$prefix/include/tamber/$header" ] || fail "an emulated build installs no include/tamber/$header"
    done
else
    emulated=no
    [ ! -e "$prefix/include/tamber/tamber_emulator.h" ] || fail "a build on real adapters installs tamber_emulator.h"
fi
echo "installed: $libdir/libtamber.so -> libtamber.so.1 -> libtamber.so.$version, include/tamber/"

# Only the emulated adapters are sure to be there to run the program on.
run_consumer() {
    local how=$1 program=$2
    [ -x "$program" ] || fail "$how: no program built"
    if [ "$emulated" = yes ]; then
        timeout 60 "$program" || fail "$how: the program failed"
        local used
        used=$(ldd "$program" | sed -n 's/^[[:space:]]*libtamber\.so\.1 => \(.*\) (0x.*/\1/p')
        [ -n "$used" ] && [ "$(realpath "$used")" = "$(realpath "$libdir/libtamber.so.1")" ] ||
            fail "$how: the program did not run on the installed library (it found '$used')"
    fi
    echo "OK: $how"
}

cmake -S "$top/tests/install" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(tamber) build"; }
run_consumer "find_package(tamber CONFIG REQUIRED) and tamber::tamber" "$work/cmake/consumer"

pc_dir=$(dirname "$(find "$prefix" -name tamber.pc -print -quit)")
export PKG_CONFIG_PATH=$pc_dir
[ "$(pkg-config --modversion tamber)" = "$version" ] || fail "pkg-config --modversion tamber is not $version"
# shellcheck disable=SC2046 # the flags are words
cc -std=c11 -Wall -Wextra -Werror -o "$work/consumer-pc" "$top/tests/install/consumer.c" \
    $(pkg-config --cflags --libs tamber) -Wl,-rpath,"$(pkg-config --variable=libdir tamber)" ||
    fail "pkg-config build"
run_consumer "pkg-config --cflags --libs tamber" "$work/consumer-pc"

plugin=$(find "$prefix" -path '*/plugins/canbus/libqttamberfdcanbus.so' -print -quit)
# The Qt the plug-in was built for: its canbusutil and the example use the same.
qt=$(sed -n 's/^TAMBER_QT_MAJOR:INTERNAL=//p' "$build/CMakeCache.txt")
if [ -n "$plugin" ] && [ "$emulated" = yes ]; then
    plugins=$(dirname "$(dirname "$plugin")")
    QT_PLUGIN_PATH=$plugins QT_QPA_PLATFORM=offscreen timeout 60 "${CANBUSUTIL:-/usr/lib/qt$qt/bin/canbusutil}" -d zizaridaveraruZI \
        >"$work/canbusutil.log" 2>&1 || { cat "$work/canbusutil.log"; fail "canbusutil on the installed plug-in"; }
    grep -qx canfd0 "$work/canbusutil.log" || { cat "$work/canbusutil.log"; fail "the installed plug-in lists no canfd0"; }
    echo "OK: QT_PLUGIN_PATH=<prefix>/${plugins#"$prefix"/} finds the installed plug-in"

    # The loader from C, with the installed headers and nothing linked but -ldl.
    # shellcheck disable=SC2046 # the flags are words
    cc -std=c11 -Wall -Wextra -Werror -o "$work/emulator_from_c" "$top/tests/install/emulator_from_c.c" \
        $(pkg-config --cflags tamber) -ldl || fail "building tests/install/emulator_from_c.c"
    QT_PLUGIN_PATH=$plugins QT_QPA_PLATFORM=offscreen timeout 60 "$work/emulator_from_c" ||
        fail "the emulator through the installed plug-in, from C"

    # The guide's example as an application developer builds it: against
    # the installed package, on the installed plug-in.
    cmake -S "$top/examples/emulated_app_test" -B "$work/app" -DCMAKE_PREFIX_PATH="$prefix" -DTAMBER_QT="$qt" \
        >"$work/app.log" 2>&1 &&
        cmake --build "$work/app" >>"$work/app.log" 2>&1 || { cat "$work/app.log"; fail "building examples/emulated_app_test"; }
    QT_PLUGIN_PATH=$plugins QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="tamber.*.debug=false" timeout 120 \
        "$work/app/can_link_test" >"$work/app-test.log" 2>&1 || { cat "$work/app-test.log"; fail "the guide's example on the installed plug-in"; }
    echo "OK: the guide's example test, built on the installed package, drives the installed plug-in"
fi
echo "OK: install into a prefix, find_package and pkg-config"
