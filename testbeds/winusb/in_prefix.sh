#!/bin/sh
# Runs one Windows program under wine with the testbed's winusb.dll, in a
# copy of the run's prepared prefix (TAMBER_WINE_PREFIX), so that its
# adapters' keys and nodes are its own.
#   in_prefix.sh program.exe [arguments...]
set -eu
ready=${TAMBER_WINE_PREFIX:?"set TAMBER_WINE_PREFIX to a prefix prepared by scripts/windows.sh"}
work=$(mktemp -d "${TMPDIR:-/tmp}/tamber-testbed.XXXXXX")
cp -a "$ready" "$work/prefix"
WINEPREFIX=$work/prefix
export WINEPREFIX
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="winusb=n;mscoree,mshtml=" wine "$@"
