#!/usr/bin/env bash
# check_shared_bus.sh <build dir>
# Two processes on one shared emulated bus: the Qt example bus_listener
# listens on its canfd0 through QCanBus, and the C example send_receive, in
# a process of its own, sends from its canfd0; every frame it sends must reach
# the listener. Both run on the realtime bus that applications get.
set -euo pipefail
build=${1:?usage: check_shared_bus.sh <build dir>}
export TAMBER_EMU_SHARED_BUS="ci-check-$$"
unset TAMBER_EMU_BUS_TIMING
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
QT_PLUGIN_PATH="$build/plugins" timeout 60 "$build/examples/bus_listener" -n 8 >"$work/listener.out" 2>&1 &
listener=$!
# The listener has joined the bus once it says so.
for _ in $(seq 600); do
    grep -q '^listening' "$work/listener.out" && break
    kill -0 "$listener" 2>/dev/null || break
    sleep 0.1
done
grep -q '^listening' "$work/listener.out" || { cat "$work/listener.out"; echo "check_shared_bus: the listener did not start" >&2; exit 1; }
timeout 60 "$build/examples/send_receive" -n 8 >"$work/sender.out"
wait "$listener" || { cat "$work/listener.out"; echo "check_shared_bus: the listener did not get 8 frames" >&2; exit 1; }
cat "$work/listener.out"
[ "$(grep -c '#' "$work/listener.out")" = 8 ] || { echo "check_shared_bus: not 8 frames" >&2; exit 1; }
echo "check_shared_bus: 8 frames from one process reached the other"
