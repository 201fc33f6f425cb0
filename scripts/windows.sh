#!/usr/bin/env bash
# The Windows check, on Linux: cross-builds the access library with mingw-w64
# (the WinUSB DLL, the C tests on the emulated adapter, and the C tests
# through the WinUSB layer on the testbed), checks the DLL's export and import
# tables, and runs the builds' tests under wine. Then, for Qt 5.15 and for
# Qt 6, the plug-in qttamberfdcanbus.dll against a MinGW Qt: its export and
# import tables, Qt's own canbusutil.exe through it under wine, and the Qt
# suites cross-built and run under wine.
#
#   scripts/windows.sh [folder]        build folders go under it (default build-windows)
#   scripts/windows.sh <folder> dlls   only the DLLs that ship, with their export and
#                                      import checks: nothing is run under wine
#
# The WinUSB testbed: a program built for Windows finds the testbed's two
# adapters when winusb.dll from <folder>/testbed/tests sits beside it and it
# runs as testbeds/winusb/in_prefix.sh does (WINEDLLOVERRIDES="winusb=n", in a
# copy of the prefix <folder>/testbed-prefix that testbed_prefix makes).
#
# The MinGW Qt kits: TAMBER_MINGW_QT5 and TAMBER_MINGW_QT6 name a Qt prefix
# each; otherwise the archives in ../shared/toolchains (beside the source
# tree), unpacked once under the folder. The plug-in of a Qt without a kit
# is skipped, saying so.
#
# Needs g++-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64, wine and wine64,
# and for the Qt 6 kit Debian's Qt 6 host tools (qt6-base-dev-tools).
# Exits non-zero, saying what failed, on the first failure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-build-windows}
only_dlls=no
[ "${2:-}" = dlls ] && only_dlls=yes
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8
toolchain=$top/cmake/mingw-w64-x86_64.cmake
objdump=x86_64-w64-mingw32-objdump

say() { printf '\n==> windows: %s\n' "$*"; }
fail() {
    printf '\nwindows: FAILED: %s\n' "$*" >&2
    exit 1
}

for tool in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix "$objdump" wine wineserver cmake ctest timeout; do
    command -v "$tool" >/dev/null ||
        fail "$tool not found (packages: g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64)"
done

# configure <dir> <TAMBER_USB> [cmake arguments...]
configure() {
    local dir=$1 usb=$2
    shift 2
    timeout 600 cmake -S "$top" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAMBER_USB="$usb" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; fail "configuring the $usb cross-build ($dir)"; }
}

# configure_and_build <dir> <TAMBER_USB> [cmake arguments...]
configure_and_build() {
    configure "$@"
    timeout 3600 cmake --build "$1" -j"$jobs" || fail "building the $2 cross-build ($1)"
}

# --- The DLL -------------------------------------------------------------

say "cross-build: the access library on WinUSB (tamber.dll)"
configure_and_build "$out/winusb" winusb
dll=$out/winusb/api/tamber.dll
[ -f "$dll" ] || fail "$dll was not built"

say "exports: exactly the tamber_* functions of api/tamber.h"
OBJDUMP=$objdump sh "$top/tests/check_exports.sh" "$dll" "$top/api" winusb ||
    fail "tamber.dll's export table differs from api/tamber.h"

say "imports: system DLLs only"
OBJDUMP=$objdump sh "$top/tests/check_imports.sh" "$dll" || fail "tamber.dll imports more than system DLLs"

# --- The C tests on the emulated adapter ---------------------------------

if [ "$only_dlls" = no ]; then
    say "cross-build: the C tests on the emulated adapter"
    configure_and_build "$out/emulated" emulated
fi

# --- The plug-in for MinGW Qt --------------------------------------------

toolchains=$(cd "$top/.." && pwd)/shared/toolchains
declare -A qt_kit=() # Qt major version -> the prefix of its MinGW Qt

# find_qt_kit <major>: TAMBER_MINGW_QT<major>, else that Qt's archive in
# ../shared/toolchains, unpacked under the folder once (again only when the
# archive changes); nothing when there is neither.
find_qt_kit() {
    local major=$1 variable=TAMBER_MINGW_QT$1 kits=$out/qt-kits archive sum
    if [ -n "${!variable:-}" ]; then
        [ -d "${!variable}/lib/cmake/Qt${major}SerialBus" ] ||
            fail "$variable=${!variable}: no Qt $major with SerialBus there (lib/cmake/Qt${major}SerialBus)"
        qt_kit[$major]=$(cd "${!variable}" && pwd)
        return
    fi
    archive=$(compgen -G "$toolchains/qt$major.*-mingw64-posix.tar.xz" | head -n 1 || true)
    [ -n "$archive" ] || return 0
    sum=$(sha256sum "$archive" | cut -d ' ' -f 1)
    if [ "$(cat "$kits/qt$major.unpacked" 2>/dev/null)" != "$sum" ]; then
        rm -rf "$kits/qt$major" "$kits/qt$major.unpacked"
        mkdir -p "$kits"
        tar -xJf "$archive" -C "$kits" || fail "unpacking $archive"
        [ -d "$kits/qt$major" ] || fail "$archive holds no qt$major/ folder"
        echo "$sum" >"$kits/qt$major.unpacked"
    fi
    qt_kit[$major]=$kits/qt$major
}

# build_plugin <major>: qttamberfdcanbus.dll on WinUSB as it ships, beside
# its tamber.dll, and its export and import tables.
build_plugin() {
    local major=$1 dir=$out/qt$1
    say "cross-build: the plug-in for Qt $major on WinUSB (${qt_kit[$major]})"
    configure_and_build "$dir" winusb -DTAMBER_BUILD_PLUGIN=ON -DTAMBER_QT="$major" \
        -DCMAKE_PREFIX_PATH="${qt_kit[$major]}" -DTAMBER_BUILD_TESTS=OFF -DTAMBER_BUILD_EXAMPLES=OFF
    local plugin=$dir/plugins/canbus/qttamberfdcanbus.dll
    [ -f "$plugin" ] || fail "$plugin was not built"

    say "Qt $major plug-in: exports: the tamber_* functions and Qt $major's two plug-in entry points"
    OBJDUMP=$objdump sh "$top/tests/check_exports.sh" "$plugin" "$top/api" winusb "qt$major" ||
        fail "the Qt $major plug-in's export table"
    say "Qt $major plug-in: imports: system DLLs, Qt $major's and the kit's C++ runtime"
    OBJDUMP=$objdump sh "$top/tests/check_imports.sh" "$plugin" "qt$major" ||
        fail "the Qt $major plug-in's import table"
}

# build_qt_suites <major>: the Qt suites (tests/plugin) through the WinUSB
# layer on the testbed, with the testbed's winusb.dll, and nothing else of
# that build.
build_qt_suites() {
    local major=$1 dir=$out/qt$1-testbed suites
    say "cross-build: the Qt $major suites through the WinUSB layer on the testbed"
    configure "$dir" winusb -DTAMBER_USB_TESTBED=ON -DTAMBER_BUILD_PLUGIN=ON -DTAMBER_QT="$major" \
        -DCMAKE_PREFIX_PATH="${qt_kit[$major]}" -DTAMBER_BUILD_EXAMPLES=OFF
    mapfile -t suites < <(cd "$dir" && ctest -N | sed -n 's/^ *Test *#[0-9]*: \(plugin_[a-z0-9_]*\)$/\1/p')
    [ ${#suites[@]} -gt 0 ] || fail "no Qt suites in $dir"
    timeout 3600 cmake --build "$dir" -j"$jobs" --target "${suites[@]}" tamber_winusb_testbed ||
        fail "building the Qt $major suites"
}

plugin_builds() {
    local major
    for major in 5 6; do
        find_qt_kit "$major"
        if [ -z "${qt_kit[$major]:-}" ]; then
            echo "windows: skipped: the Qt $major plug-in DLL, its canbusutil and suites (no MinGW Qt $major:" \
                "set TAMBER_MINGW_QT$major to a Qt prefix, or put its archive in $toolchains)"
            continue
        fi
        build_plugin "$major"
        if [ "$only_dlls" = no ]; then build_qt_suites "$major"; fi
    done
}

# qt_wine_path <major> [folder...]: WINEPATH for programs of that Qt: the
# kit's DLLs, the folders given, then the cross-compiler's C++ runtime for
# a kit that ships none of its own.
qt_wine_path() {
    local major=$1 folder dll path=
    shift
    local folders=("${qt_kit[$major]}/bin" "$@")
    for dll in libstdc++-6.dll libwinpthread-1.dll; do
        folders+=("$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")")")
    done
    for folder in "${folders[@]}"; do path+="${path:+;}$(winepath -w "$folder")"; done
    echo "$path"
}

# canbusutil_wrapper <name> <major> <canbusutil.exe> <runner...>: writes
# <folder>/<name>, the canbusutil that check_canbusutil.sh runs: the .exe
# run by the runner (wine, or the testbed's in_prefix.sh), handed the Qt
# variables that wine would drop, with Qt's log on stderr and Windows line
# ends made Unix ones.
canbusutil_wrapper() {
    local wrapper=$out/$1 major=$2 exe=$3
    shift 3
    cat >"$wrapper" <<WRAPPER
#!/usr/bin/env bash
set -o pipefail
export WINEPATH='$(qt_wine_path "$major")' WINEQT_FORCE_STDERR_LOGGING=1
[ -z "\${QT_PLUGIN_PATH:-}" ] || export WINEQT_PLUGIN_PATH="\$(winepath -w "\$QT_PLUGIN_PATH")"
[ -z "\${QT_LOGGING_RULES:-}" ] || export WINEQT_LOGGING_RULES="\$QT_LOGGING_RULES"
$(printf '%q ' "$@")'$exe' "\$@" 2>&1 | tr -d '\r'
WRAPPER
    chmod +x "$wrapper"
    echo "$wrapper"
}

# plugin_under_wine <major>: Qt's canbusutil.exe through the shipped plug-in,
# in the run's prefix where no adapter is attached and on the testbed's two
# adapters; then the Qt suites on the testbed.
plugin_under_wine() {
    local major=$1 shipped=$out/qt$1 testbed=$out/qt$1-testbed canbusutil
    canbusutil=$(canbusutil_wrapper "canbusutil-qt$major" "$major" "${qt_kit[$major]}/bin/canbusutil.exe" wine)
    say "under wine: Qt $major's canbusutil.exe through the shipped plug-in, no adapter attached"
    CANBUSUTIL=$canbusutil timeout 300 bash "$top/scripts/check_canbusutil.sh" "$shipped" "$major" none ||
        fail "Qt $major's canbusutil.exe through the shipped plug-in, no adapter attached"

    # The testbed's winusb.dll is found beside the program that loads it.
    mkdir -p "$testbed/canbusutil"
    cp "${qt_kit[$major]}/bin/canbusutil.exe" "$testbed/tests/winusb.dll" "$testbed/canbusutil/"
    canbusutil=$(canbusutil_wrapper "canbusutil-qt$major-testbed" "$major" "$testbed/canbusutil/canbusutil.exe" \
        sh "$top/testbeds/winusb/in_prefix.sh")
    say "under wine: Qt $major's canbusutil.exe through the shipped plug-in on the testbed"
    CANBUSUTIL=$canbusutil timeout 300 bash "$top/scripts/check_canbusutil.sh" "$shipped" "$major" ||
        fail "Qt $major's canbusutil.exe through the shipped plug-in on the testbed"

    # The suites load the plug-in beside them, and link it.
    WINEPATH=$(qt_wine_path "$major" "$testbed/plugins/canbus") \
        run_tests "$testbed" "the Qt $major suites through the WinUSB layer on the testbed" -R '^plugin_'
}

plugin_wine_runs() {
    local major
    [ -n "${TAMBER_WINE_PREFIX:-}" ] || fail "the testbed's prefix is not made"
    for major in 5 6; do
        if [ -n "${qt_kit[$major]:-}" ]; then plugin_under_wine "$major"; fi
    done
}

start=$(date +%s)
plugin_builds
echo "windows: the plug-in builds took $(($(date +%s) - start)) s"
if [ "$only_dlls" = yes ]; then
    say "the DLLs that ship are built"
    exit 0
fi

# --- wine ------------------------------------------------------------------

# A prefix of its own, made quietly: no display, no Mono or Gecko installer.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tamber-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
    timeout 60 wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

say "wine: a fresh prefix ($WINEPREFIX)"
timeout 600 wine wineboot -i >"$out/wineboot.log" 2>&1 || { cat "$out/wineboot.log"; fail "wine could not create its prefix"; }
timeout 300 wineserver -w || fail "wine's first start did not settle"

# run_tests <dir> <what> [ctest arguments...]: ctest runs each program
# through wine, the emulator the toolchain file names.
run_tests() {
    local dir=$1 what=$2
    shift 2
    say "under wine: $what"
    (cd "$dir" && timeout 3000 ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 600 "$@") ||
        fail "$what under wine ($dir)"
}
run_tests "$out/winusb" "the WinUSB DLL and layer tests"
run_tests "$out/emulated" "the C tests on the emulated adapter"

# --- The WinUSB testbed ----------------------------------------------------

# testbed_prefix <testbed build> <prefix>: a copy of the run's fresh prefix
# with the testbed's default adapters plugged in. Every program then runs in
# a copy of it (testbeds/winusb/in_prefix.sh), with its adapters to itself.
testbed_prefix() {
    local build=$1 prefix=$2
    rm -rf "$prefix"
    timeout 120 wineserver -w  # the run's prefix settled before it is copied
    cp -a "$WINEPREFIX" "$prefix"
    WINEPREFIX=$prefix WINEDLLOVERRIDES="winusb=n;mscoree,mshtml=" \
        timeout 120 wine "$build/tests/tamber_testbed_prepare.exe" ||
        fail "the testbed's adapters could not be plugged into $prefix"
    WINEPREFIX=$prefix timeout 120 wineserver -w
}

# The C suites through the shipped WinUSB layer, wine's SetupAPI and
# CreateFileW, on the testbed's winusb.dll: once with every read queued, and
# the read suites again with reads that find records waiting completing at
# once.
winusb_testbed() {
    say "cross-build: the C tests through the WinUSB layer on the testbed"
    configure_and_build "$out/testbed" winusb -DTAMBER_USB_TESTBED=ON -DTAMBER_BUILD_EXAMPLES=OFF
    testbed_prefix "$out/testbed" "$out/testbed-prefix"
    export TAMBER_WINE_PREFIX=$out/testbed-prefix
    run_tests "$out/testbed" "the C tests through the WinUSB layer on the testbed"
    say "under wine: the read suites with reads that complete at once"
    (cd "$out/testbed" && TAMBER_TESTBED_COMPLETION=at_once timeout 1200 ctest --output-on-failure \
        --no-tests=error -j"$jobs" --timeout 600 -R '^(frame|transfer|concurrency|channel)_test$') ||
        fail "the read suites with reads that complete at once ($out/testbed)"
}
start=$(date +%s)
winusb_testbed
echo "windows: the WinUSB testbed stage took $(($(date +%s) - start)) s"
start=$(date +%s)
plugin_wine_runs
echo "windows: canbusutil.exe and the Qt suites under wine took $(($(date +%s) - start)) s"

say "all Windows checks passed"
