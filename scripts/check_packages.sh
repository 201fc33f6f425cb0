#!/usr/bin/env bash
# check_packages.sh <deb>...
# Installs the Debian packages on this machine as it is, but inside a mount
# namespace of its own whose /usr, /etc and /var are overlays on a tmpfs, so
# that the machine itself, and every other process on it, never sees them.
# Through the installed files alone (no QT_PLUGIN_PATH, PKG_CONFIG_PATH or
# TAMBER_LIBRARY): Qt 6's and Qt 5's canbusutil -L list the key, and on the
# emulated packages -d lists canfd0 and canfd1; pkg-config --modversion
# tamber answers the version, and a C program built with its flags runs;
# /usr/bin/python3 finds the interface "tamber" through python-can (on the
# emulated packages a frame goes from canfd0 to canfd1); the udev rule and its
# probe are in place. Then the packages are purged, and the overlays must
# hold nothing but the directories they were made over and dpkg's own records.
# Needs root, or unprivileged user namespaces. Exits non-zero, saying what
# failed, on the first failure.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: check_packages.sh <deb>..." >&2; exit 2; }

fail() {
    echo "FAIL: packages: $*" >&2
    exit 1
}

if [ -z "${TAMBER_PACKAGE_NAMESPACE:-}" ]; then
    debs=()
    for deb in "$@"; do debs+=("$(realpath "$deb")"); done
    as=(-m)
    [ "$(id -u)" -eq 0 ] || as=(-r -m)
    exec env TAMBER_PACKAGE_NAMESPACE=1 unshare "${as[@]}" --propagation private bash "$0" "${debs[@]}"
fi

version=$(sed -n 's/^project([a-z]* VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
work=$(mktemp -d)
mount -t tmpfs tamber-packages "$work" || fail "no tmpfs at $work"
for dir in usr etc var; do
    mkdir -p "$work/$dir.upper" "$work/$dir.work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$work/$dir.upper,workdir=$work/$dir.work" "/$dir" ||
        fail "no overlay over /$dir"
done
# The machine as it was, to tell what the packages leave behind.
mkdir -p "$work/lower"
mount --bind / "$work/lower" 2>/dev/null || true

packages=()
emulated=no
for deb in "$@"; do
    name=$(dpkg-deb -f "$deb" Package)
    packages+=("$name")
    case "$name" in *-emulated*) emulated=yes ;; esac
done
echo "packages: installing ${packages[*]}"
DEBIAN_FRONTEND=noninteractive dpkg -i "$@" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }

unset QT_PLUGIN_PATH PKG_CONFIG_PATH TAMBER_LIBRARY LD_LIBRARY_PATH PYTHONPATH
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="tamber.*.debug=false"

for qt in 6 5; do
    plugin=/usr/lib/x86_64-linux-gnu/qt$qt/plugins/canbus/libqttamberfdcanbus.so
    [ -f "$plugin" ] || fail "no $plugin"
    timeout 60 "/usr/lib/qt$qt/bin/canbusutil" -L >"$work/keys.log" 2>&1 || true
    grep -q 'zizaridaveraruZI' "$work/keys.log" || { cat "$work/keys.log"; fail "Qt $qt's canbusutil -L lists no zizaridaveraruZI"; }
    echo "OK: Qt $qt's canbusutil -L lists zizaridaveraruZI from $plugin"
    if [ "$emulated" = yes ]; then
        timeout 60 "/usr/lib/qt$qt/bin/canbusutil" -d zizaridaveraruZI >"$work/devices.log" 2>&1 ||
            { cat "$work/devices.log"; fail "Qt $qt's canbusutil -d"; }
        grep -qx canfd0 "$work/devices.log" && grep -qx canfd1 "$work/devices.log" ||
            { cat "$work/devices.log"; fail "Qt $qt's canbusutil -d lists not canfd0 and canfd1"; }
        echo "OK: Qt $qt's canbusutil -d lists canfd0 and canfd1"
    fi
done

[ "$(pkg-config --modversion tamber)" = "$version" ] || fail "pkg-config --modversion tamber is not $version"
# shellcheck disable=SC2046 # the flags are words
cc -std=c11 -Wall -Wextra -Werror -o "$work/consumer" "$top/tests/install/consumer.c" $(pkg-config --cflags --libs tamber) ||
    fail "a C program built with pkg-config's flags"
if [ "$emulated" = yes ]; then
    timeout 60 "$work/consumer" >/dev/null || fail "the C program on the installed library"
fi
echo "OK: pkg-config --modversion tamber is $version, and a C program builds with its flags"

if [ "$emulated" = yes ]; then
    probe='
import can
with can.Bus(interface="tamber", channel="canfd0", fd=True) as tx, can.Bus(interface="tamber", channel="canfd1", fd=True) as rx:
    tx.send(can.Message(arbitration_id=0x123, data=bytes(range(12)), is_fd=True))
    got = rx.recv(timeout=5)
    assert got is not None and got.arbitration_id == 0x123 and got.data == bytes(range(12)), got
'
else
    # No adapter here: the interface is found, and says that canfd0 is not there.
    probe='
import can
try:
    can.Bus(interface="tamber", channel="canfd0")
except can.CanInterfaceNotImplementedError:
    raise
except can.CanInitializationError as refused:
    assert str(refused).startswith("canfd0: "), refused
else:
    raise AssertionError("canfd0 opened where no adapter is attached")
'
fi
(cd / && timeout 60 /usr/bin/python3 -c "$probe") || fail "/usr/bin/python3: can.Bus(interface='tamber')"
echo "OK: /usr/bin/python3 finds the interface tamber through python-can"

if printf '%s\n' "${packages[@]}" | grep -qx tamber-udev; then
    rule=/usr/lib/udev/rules.d/70-tamber.rules
    [ -f "$rule" ] || fail "no $rule"
    probe_path=$(sed -n 's/.*PROGRAM=="\([^ "]*\) .*/\1/p' "$rule" | head -n 1)
    [ -x "$probe_path" ] || fail "the rule's probe $probe_path is not installed"
    echo "OK: $rule runs $probe_path"
fi

dpkg -P "${packages[@]}" >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -P"; }

# What stays in the overlays: directories of the machine itself, dpkg's own
# records and log, and the loader's cache, which the trigger rebuilt.
left=$(cd "$work" && for dir in usr etc var; do
    (cd "$dir.upper" && find . -mindepth 1 | sed "s|^\.|/$dir|")
done | while read -r path; do
    case "$path" in
        /var/lib/dpkg* | /var/log/* | /var/cache/ldconfig* | /etc/ld.so.cache) continue ;;
    esac
    [ -d "$work/lower$path" ] && [ ! -L "$work/lower$path" ] && continue
    echo "$path"
done)
[ -z "$left" ] || fail "purging left behind: $left"
echo "OK: purged, nothing left behind"
