#!/bin/sh
# check_example_options.sh <send_receive> <list_adapters>
# The examples on the emulated adapters: each bad option is refused with
# exit status 2 and one line that names the problem (no trailing space),
# -h prints the usage on stdout with status 0, and send_receive shows the
# timing it sent, with the bitrate it reaches.
set -u
send_receive=$1
list_adapters=$2
. "$(dirname "$0")/cli_checks.sh"

refuses 'usage: ' 'send_receive: -b: "abc" is not a number' "$send_receive" -b abc
refuses 'usage: ' 'send_receive: -n: -5 is not a frame count' "$send_receive" -n -5
refuses 'usage: ' 'send_receive: -x: unknown option' "$send_receive" -x 1
refuses 'usage: ' 'send_receive: -b: a value is needed' "$send_receive" -b
refuses 'usage: ' 'send_receive: -d: 0 is not a bitrate' "$send_receive" -d 0
refuses 'usage: ' 'send_receive: -b: 4294967296 is not a bitrate' "$send_receive" -b 4294967296
refuses 'usage: ' 'send_receive: -t: "1s" is not a number' "$send_receive" -n 1 -t 1s
refuses 'usage: ' 'list_adapters: -x: unknown option' "$list_adapters" -x

for program in "$send_receive" "$list_adapters"; do
    helps 'usage: ' "$program" -h
    helps 'usage: ' "$program" --help
done

# 10 Mbit/s on the emulated adapters' 48 MHz clock: 9.6 Mbit/s is reached.
"$send_receive" -n 1 -b 1000000 -d 10000000 >"$out" 2>"$err" || fail "send_receive -d 10000000: $(cat "$err")"
for name in canfd0 canfd1; do
    grep -q "^$name: nominal 1000000 bit/s: brp [0-9]* tseg1 [0-9]* tseg2 [0-9]* sjw [0-9]*, 1000000 bit/s reached, sample point [0-9]*‰$" "$out" ||
        fail "no nominal timing line for $name"
    grep -q "^$name: data 10000000 bit/s: brp [0-9]* tseg1 [0-9]* tseg2 [0-9]* sjw [0-9]*, 9600000 bit/s reached, sample point [0-9]*‰$" "$out" ||
        fail "no data timing line for $name, or not at 9600000 bit/s"
done

[ "$failed" -eq 0 ] && echo "OK: the examples' options, messages and timing lines"
exit "$failed"
