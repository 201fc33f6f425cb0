#!/usr/bin/env bash
# bash scripts/libusb_tests.sh <top>
# The libusb layer: its build (exports of libtamber.so and the plug-in), its
# parsers, and its own tests through the real libusb against the adapters'
# device model on a umockdev testbed, natively and under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer.
set -euo pipefail
top=${1:-$(pwd)}
jobs=$(nproc 2>/dev/null || echo 2)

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

echo "==> libusb layer under AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    configure_and_test "$top/build-libusb-asan" -DTAMBER_SANITIZE=address,undefined -DTAMBER_BUILD_PLUGIN=OFF \
    -DTAMBER_BUILD_EXAMPLES=OFF

echo "==> libusb layer under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 configure_and_test "$top/build-libusb-tsan" -DTAMBER_SANITIZE=thread \
    -DTAMBER_BUILD_PLUGIN=OFF -DTAMBER_BUILD_EXAMPLES=OFF
