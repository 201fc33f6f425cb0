#!/usr/bin/env bash
# bash scripts/libusb_tests.sh <top>
# The libusb layer: its build (exports of libtamber.so and the plug-in), its
# parsers, and its own tests through the real libusb against the adapters'
# device model on a umockdev testbed, natively and under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer; the C and
# Qt suites of the emulated build, run again through it in the same builds;
# the examples and Qt's canbusutil through it on the same testbed; and the
# Python package's tests through it.
set -euo pipefail
top=${1:-$(pwd)}
jobs=$(nproc 2>/dev/null || echo 2)

echo "==> libusb layer as shipped: libtamber.so, the plug-in and the udev probe, and their exports"
plain=$top/build-libusb-plain
mkdir -p "$plain"
# Laid out for /usr, as ./run test then packages it.
cmake -S "$top" -B "$plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBER_USB=libusb -DTAMBER_BUILD_EXAMPLES=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DTAMBER_UDEV_RULES_DIR=lib/udev/rules.d \
    >"$plain/configure.log" 2>&1 || { cat "$plain/configure.log"; exit 1; }
cmake --build "$plain" -j"$jobs" --target tamber qttamberfdcanbus tamber-udev-probe
(cd "$plain" && ctest --output-on-failure -R '^exports_')

# configure_and_test <dir> <cmake args...>
configure_and_test() {
    local dir=$1
    shift
    mkdir -p "$dir"
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBER_USB=libusb -DTAMBER_USB_TESTBED=ON "$@" \
        >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; return 1; }
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

echo "==> libusb layer: build, exports and tests"
configure_and_test "$top/build-libusb"

# Programs from outside the tests, each in a testbed of its own with the two
# default adapters: the C example, the Qt example client and Qt's canbusutil.
echo "==> the examples and canbusutil through libusb on the testbed"
build=$top/build-libusb
timeout 60 umockdev-wrapper "$build/examples/list_adapters"
QT_PLUGIN_PATH="$build/plugins" timeout 120 umockdev-wrapper "$build/examples/canbus_client"
# The canbusutil of the Qt the plug-in was built for.
qt=$(sed -n 's/^TAMBER_QT_MAJOR:INTERNAL=//p' "$build/CMakeCache.txt")
printf '#!/bin/sh\nexec umockdev-wrapper %s "$@"\n' "${CANBUSUTIL:-/usr/lib/qt$qt/bin/canbusutil}" \
    >"$build/canbusutil-testbed"
chmod +x "$build/canbusutil-testbed"
CANBUSUTIL="$build/canbusutil-testbed" timeout 300 bash "$top/scripts/check_canbusutil.sh" "$build"

echo "==> the Python package through libusb on the testbed"
bash "$top/scripts/python_tests.sh" "$build" umockdev-wrapper

echo "==> libusb layer under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    configure_and_test "$top/build-libusb-asan" -DTAMBER_SANITIZE=address,undefined -DTAMBER_BUILD_PLUGIN=OFF \
    -DTAMBER_BUILD_EXAMPLES=OFF

echo "==> libusb layer under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 configure_and_test "$top/build-libusb-tsan" -DTAMBER_SANITIZE=thread \
    -DTAMBER_BUILD_PLUGIN=OFF -DTAMBER_BUILD_EXAMPLES=OFF
