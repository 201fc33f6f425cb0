#!/usr/bin/env bash
# The packages users install, into a dist folder:
#
#   scripts/package.sh wheel <dist>
#       python_can_tamber-<version>-py3-none-any.whl, pure Python
#   scripts/package.sh debian <Qt 6 tree> <Qt 5 tree> <dist> [wheel]
#       the Debian packages of two build trees configured with
#       -DCMAKE_INSTALL_PREFIX=/usr (packaging/CMakeLists.txt says which),
#       and with the wheel the python3 package; then lintian on them
#   scripts/package.sh windows <windows folder> <dist>
#       qttamberfdcanbus-<version>-windows-x86_64.zip from the DLLs that
#       scripts/windows.sh built under that folder, with tamber.lib made by
#       llvm-dlltool from the DLL's own export table
#
# Exits non-zero, saying what failed, on the first failure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project([a-z]* VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")

fail() {
    printf '\npackage: FAILED: %s\n' "$*" >&2
    exit 1
}

folder() { mkdir -p "$1" && (cd "$1" && pwd); }

wheel() {
    local dist work
    dist=$(folder "$1")
    work=$(mktemp -d)
    # pip builds in the folder it is given; a copy keeps the source tree clean.
    cp -r "$top/python" "$work/src"
    rm -rf "$work/src/tests"
    /usr/bin/python3 -m pip wheel -q --no-build-isolation --no-deps --no-index -w "$dist" "$work/src" \
        >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; rm -rf "$work"; fail "pip wheel"; }
    rm -rf "$work"
    local made=$dist/python_can_tamber-$version-py3-none-any.whl
    [ -f "$made" ] || fail "no $made"
    echo "$made"
}

# The tags lintian gives that stay, each with its reason (README, "Installing
# the packages"); anything else it reports as an error fails the run.
lintian_check() {
    local log=$1
    shift
    lintian --tag-display-limit 0 "$@" \
        >"$log" 2>&1 || true
    cat "$log"
    ! grep -q '^E: ' "$log" || fail "lintian reports errors"
}

debian() {
    local qt6 qt5 dist wheel_file=${4:-} work
    qt6=$(cd "$1" && pwd)
    qt5=$(cd "$2" && pwd)
    dist=$(folder "$3")
    work=$qt6/packaging
    rm -rf "$work"
    mkdir -p "$work"
    cmake -S "$top/packaging" -B "$work" -DTAMBER_PACKAGE_BUILD="$qt6" -DTAMBER_PACKAGE_BUILD_QT5="$qt5" \
        -DTAMBER_PACKAGE_WHEEL="$wheel_file" >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log"; fail "configuring the packages"; }
    (cd "$work" && cpack --config CPackConfig.cmake -B "$work/out") >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; fail "cpack"; }
    local debs=("$work"/out/*.deb)
    [ -f "${debs[0]}" ] || fail "cpack made no package"
    cp "${debs[@]}" "$dist/"
    for deb in "${debs[@]}"; do echo "$dist/$(basename "$deb")"; done
    lintian_check "$work/lintian.log" "${debs[@]}"
}

windows() {
    local out dist
    out=$(cd "$1" && pwd)
    dist=$(folder "$2")
    local name=qttamberfdcanbus-$version-windows-x86_64
    local work
    work=$(mktemp -d)
    local stage=$work/$name
    mkdir -p "$stage/qt6" "$stage/qt5"
    local dll=$out/winusb/api/tamber.dll
    for file in "$dll" "$out/winusb/api/libtamber.dll.a" "$out/qt6/plugins/canbus/qttamberfdcanbus.dll" \
        "$out/qt5/plugins/canbus/qttamberfdcanbus.dll"; do
        [ -f "$file" ] || fail "no $file (scripts/windows.sh $out builds it)"
    done
    cp "$dll" "$out/winusb/api/libtamber.dll.a" "$top/api/tamber.h" "$stage/"
    cp "$out/qt6/plugins/canbus/qttamberfdcanbus.dll" "$stage/qt6/"
    cp "$out/qt5/plugins/canbus/qttamberfdcanbus.dll" "$stage/qt5/"
    # The build's debug information stays behind; the code is the one tested.
    x86_64-w64-mingw32-strip --strip-debug "$stage/tamber.dll" "$stage/qt6/qttamberfdcanbus.dll" \
        "$stage/qt5/qttamberfdcanbus.dll" || fail "strip"
    # The .def from the DLL's own export table, so it names exactly what the
    # DLL exports; the MSVC import library from that.
    {
        echo "LIBRARY tamber.dll"
        echo "EXPORTS"
        x86_64-w64-mingw32-objdump -p "$dll" |
            sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\] \(tamber_[a-z0-9_]*\)$/    \1/p'
    } >"$stage/tamber.def"
    grep -q '^    tamber_version$' "$stage/tamber.def" || fail "tamber.def names no tamber_version"
    llvm-dlltool -m i386:x86-64 -d "$stage/tamber.def" -D tamber.dll -l "$stage/tamber.lib" ||
        fail "llvm-dlltool"
    # The README's Windows section, in Windows line ends.
    sed -n '/^## Windows$/,/^## /{/^## [^W]/!p}' "$top/README.md" | sed 's/$/\r/' >"$stage/README-windows.txt"
    [ -s "$stage/README-windows.txt" ] || fail "the README has no Windows section"
    sed 's/$/\r/' "$top/LICENSE" >"$stage/LICENSE.txt"
    rm -f "$dist/$name.zip"
    (cd "$work" && zip -q -r -X "$dist/$name.zip" "$name") || fail "zip"
    rm -rf "$work"
    echo "$dist/$name.zip"
}

case "${1:-}" in
    wheel) wheel "${2:?usage: package.sh wheel <dist>}" ;;
    debian) debian "${2:?usage: package.sh debian <Qt 6 tree> <Qt 5 tree> <dist> [wheel]}" "${3:?}" "${4:?}" "${5:-}" ;;
    windows) windows "${2:?usage: package.sh windows <windows folder> <dist>}" "${3:?}" ;;
    *)
        sed -n '2,/^$/s/^# \{0,1\}//p' "$0" >&2
        exit 2
        ;;
esac
