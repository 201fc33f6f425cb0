#!/usr/bin/env bash
# bash scripts/python_tests.sh <build> [wrapper...]
# The Python package (python/) against <build>'s libtamber: installed into a
# venv of that build on Debian's python-can (nothing is downloaded), then its
# pytest suite, python-can's logger and player among it, run through the
# wrapper when one is given (umockdev-wrapper for the libusb testbed build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
shift
venv=$build/python-venv
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-build-isolation --no-deps --force-reinstall "$top/python"
cd "$top/python/tests"
# Under a wrapper, the tests' own child processes are wrapped too, and the
# busy-reader test sends 10000 frames instead of 100000: each send through
# the testbed's usbfs takes about 2 ms.
if [ $# -gt 0 ]; then
    export TAMBER_TEST_WRAPPER=$1 TAMBER_TEST_BULK_FRAMES=10000
fi
TAMBER_LIBRARY="$build/api/libtamber.so.1" timeout 600 "$@" "$venv/bin/python" -m pytest -q -p no:cacheprovider
