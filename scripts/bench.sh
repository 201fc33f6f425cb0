#!/usr/bin/env bash
# bash scripts/bench.sh smoke <build>  every benchmark once and briefly, for crashes only
#                                      (no goal is checked: figures from a short run mean nothing)
# bash scripts/bench.sh full <top>     a Release build of its own in <top>/build-bench, every
#                                      measure, and one table: measure, goal, figure, met or short
# bash scripts/bench.sh qt <top> [5|6]  the rows through QCanBus alone, for one Qt (6 unless
#                                      given), in <top>/build-bench-qt<N>: faster, for a change
#                                      to the plug-in
set -euo pipefail

# Our debug lines off, as for anyone who measures; Qt's own stay as they are.
export QT_LOGGING_RULES="tamber.*.debug=false"
# The measures of speed flood the emulated bus: unpaced, not the realtime bus
# applications get. The realtime measures below ask for it themselves.
export TAMBER_EMU_BUS_TIMING=unpaced

# canbus <build> <out> <args...>: our plug-in and virtualcan through QCanBus
canbus() {
    local build=$1 out=$2
    shift 2
    mkdir -p "$out"
    QT_PLUGIN_PATH="$build/plugins" timeout 600 "$build/bench/canbus/canbus_bench" --out "$out" "$@" \
        >"$out/figures.txt" 2>"$out/stderr.log" || { tail -20 "$out/stderr.log"; return 1; }
}

smoke() {
    local build=$1
    local program log
    for program in "$build"/bench/*_bench; do
        echo "$(basename "$program")"
        log=$build/bench/$(basename "$program").smoke.log
        timeout 300 "$program" --benchmark_min_time=0.01 >"$log" 2>&1 || { cat "$log"; return 1; }
    done
    if [ -x "$build/bench/canbus/canbus_bench" ]; then
        echo canbus_bench
        canbus "$build" "$build/bench/canbus/smoke" --frames 2000 --latency-frames 200 --paced-frames 200 \
            --idle-ms 100
        TAMBER_EMU_BUS_TIMING=realtime canbus "$build" "$build/bench/canbus/smoke-usb-link" --usb-link-frames 200
    fi
}

rows=()
# Allocations are counted after a warm-up of a few thousand frames; what is
# left below this per frame is a bounded number for the whole run (queues
# growing to their deepest), not a cost of each frame.
none=0.0001
c_send_allocations=0
c_read_allocations=0
# row <measure> <goal text> <figure text> <met: 1, 0, or - where no goal is set>
row() {
    local verdict=-
    [ "$4" = 1 ] && verdict=met
    [ "$4" = 0 ] && verdict=short
    rows+=("$1|$2|$3|$verdict")
}

# at_least <figure> <goal>, at_most <figure> <goal>: 1 or 0, on decimals
at_least() { awk -v f="$1" -v g="$2" 'BEGIN { print (f >= g) ? 1 : 0 }'; }
at_most() { awk -v f="$1" -v g="$2" 'BEGIN { print (f <= g) ? 1 : 0 }'; }

# counter <json> <benchmark name> <field>
counter() { jq -r --arg n "$2" --arg f "$3" '.benchmarks[] | select(.name == $n) | .[$f]' "$1"; }

c_level() {
    local json=$1/transfer.json
    "$1"/bench/transfer_bench --benchmark_min_time=3 --benchmark_format=json >"$json" 2>/dev/null
    local length name rate lost send read
    for length in 8 64; do
        name="c_send_read/$length/real_time"
        rate=$(counter "$json" "$name" frames_per_s)
        lost=$(counter "$json" "$name" lost)
        row "C level, $length-byte frames, send + read + echo drained, frames/s" ">= 1,000,000, 0 lost" \
            "$(printf '%.0f (%.2f records per transfer), %d lost (%d late)' "$rate" \
                "$(counter "$json" "$name" records_per_transfer)" "$lost" "$(counter "$json" "$name" late)")" \
            "$(awk -v r="$rate" -v l="$lost" 'BEGIN { print (r >= 1000000 && l == 0) ? 1 : 0 }')"
        send=$(counter "$json" "$name" allocs_per_frame_send)
        read=$(counter "$json" "$name" allocs_per_frame_read)
        # The plug-in's rows run on the same layer: its share is shown there.
        if [ "$length" = 8 ]; then c_send_allocations=$send c_read_allocations=$read; fi
        row "allocations per frame, C library + emulated layer, $length-byte" "0 (see below)" \
            "$(printf '%.2g (send path %.2g, read paths %.2g)' "$(awk -v s="$send" -v r="$read" \
                'BEGIN { print s + r }')" "$send" "$read")" \
            "$(awk -v s="$send" -v r="$read" -v z="$none" 'BEGIN { print (s + r < z) ? 1 : 0 }')"
    done
    name=c_one_thread
    row "C level, all on one thread (no contention, no wake-up)" "- (what the layers cost)" \
        "$(printf '%.0f frames/s, %.2g allocations per frame, %d lost' "$(counter "$json" "$name" frames_per_s)" \
            "$(counter "$json" "$name" allocs_per_frame)" "$(counter "$json" "$name" lost)")" -
    name=c_paced_latency/iterations:1/real_time
    row "C level at 5,000 frames/s, send -> read returned, p99 / p99.9" "- (the library's share)" \
        "$(printf '%.0f / %.0f us (median %.0f us), %d lost' "$(counter "$json" "$name" p99_us)" \
            "$(counter "$json" "$name" p999_us)" "$(counter "$json" "$name" p50_us)" \
            "$(counter "$json" "$name" lost)")" -
}

# The USB link: canfd0 -> canfd1 on a realtime bus through the C interface,
# over the instant link and the high-speed link model in the same run.
usb_link() {
    local json=$1/usb_link.json
    TAMBER_EMU_BUS_TIMING=realtime "$1"/bench/usb_link_bench --benchmark_format=json >"$json" 2>/dev/null
    local kind label instant fast single
    for kind in 0 1 2; do
        label=$(jq -r --arg n "bus_rate/$kind/0/1/iterations:1/real_time" \
            '.benchmarks[] | select(.name == $n) | .label' "$json")
        instant=$(counter "$json" "bus_rate/$kind/0/1/iterations:1/real_time" frames_per_s)
        fast=$(counter "$json" "bus_rate/$kind/1/1/iterations:1/real_time" frames_per_s)
        single=$(counter "$json" "bus_rate/$kind/1/0/iterations:1/real_time" frames_per_s)
        row "C level, $label, frames/s: transfers in flight, high-speed link / instant" \
            ">= 98% of instant" \
            "$(printf '%.0f / %.0f (%.1f%%); one send at a time on high speed: %.0f' "$fast" "$instant" \
                "$(awk -v f="$fast" -v i="$instant" 'BEGIN { print 100 * f / i }')" "$single")" \
            "$(awk -v f="$fast" -v i="$instant" 'BEGIN { print (f >= 0.98 * i) ? 1 : 0 }')"
    done
    local cost
    cost=$(jq -r '.benchmarks[] | select(.name == "send_cost/1/real_time") | .real_time' "$json")
    row "tamber_frame_send on the high-speed link model (instant link)" ">= 125 us (one microframe)" \
        "$(printf '%.0f us (%.2f us)' "$cost" \
            "$(jq -r '.benchmarks[] | select(.name == "send_cost/0/real_time") | .real_time' "$json")")" \
        "$(at_least "$cost" 125)"
    local link name block bus
    for link in 0 1; do
        name="iso_tp_block/$link/1/iterations:3/real_time"
        block=$(counter "$json" "$name" block_ms)
        bus=$(counter "$json" "$name" bus_ms)
        row "585 classic frames at 1 Mbit/s (4 KiB ISO-TP block), $([ "$link" = 1 ] && echo high-speed || echo instant) link, in flight" \
            "<= 102% of its bus time" \
            "$(printf '%.1f ms against %.1f ms on the bus; one send at a time: %.1f ms' "$block" "$bus" \
                "$(counter "$json" "iso_tp_block/$link/0/iterations:3/real_time" block_ms)")" \
            "$(awk -v b="$block" -v t="$bus" 'BEGIN { print (b <= 1.02 * t) ? 1 : 0 }')"
    done
}

timing_search() {
    local json=$1/bit_timing.json
    "$1"/bench/bit_timing_bench --benchmark_min_time=0.2 --benchmark_format=json >"$json" 2>/dev/null
    # The slowest case of each kind of limits: its time in microseconds and its label.
    local slowest='{"ns": 0.001, "us": 1, "ms": 1000, "s": 1000000} as $scale
        | [.benchmarks[] | select((.label | test("wide limits")) == $real)
        | {us: (.real_time * $scale[.time_unit]), label: .label}] | max_by(.us) | "\(.us) \(.label)"'
    local real hostile
    real=$(jq -r --argjson real true "$slowest" "$json")
    hostile=$(jq -r --argjson real false "$slowest" "$json")
    row "timing search, slowest case on real limits" "<= 100 us" \
        "$(printf '%.1f us (%s)' "${real%% *}" "${real#* }")" "$(at_most "${real%% *}" 100)"
    row "timing search, slowest case on hostile limits" "a few ms (<= 5000 us)" \
        "$(printf '%.1f us (%s)' "${hostile%% *}" "${hostile#* }")" "$(at_most "${hostile%% *}" 5000)"
}

# median <key> <figures files...>: the middle value of the key over the runs
median() {
    local key=$1
    shift
    awk -v k="$key" '$1 == k { print $2 }' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# ratio_median <numerator key> <denominator key> <figures files...>: the
# median over the runs of the ratio within each run
ratio_median() {
    local top=$1 bottom=$2 file
    shift 2
    for file in "$@"; do
        awk -v t="$top" -v b="$bottom" '$1 == t { n = $2 } $1 == b { d = $2 }
            END { printf "%.3f\n", (d > 0) ? n / d : 0 }' "$file"
    done | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# The latency of every run of both, as the share of frames slower than x.
plot_latency() {
    local out=$1 peer
    for peer in ours virtualcan; do
        cat "$out"/run*/latency_"$peer".dat | sort -g |
            awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; ++i) print v[i], (NR - i + 1) / NR }' \
                >"$out/tail_$peer.dat"
    done
    gnuplot <<PLOT
set terminal png size 1000,640
set output "$out/latency.png"
set title "send to framesReceived at 5,000 frames/s, QCanBus, every run"
set xlabel "latency (us)"
set ylabel "share of frames at least this slow"
set logscale xy
set grid
set arrow from 100, graph 0 to 100, graph 1 nohead
set label "p99 goal" at 100, graph 0.95 offset 0.5, 0
set arrow from 300, graph 0 to 300, graph 1 nohead
set label "p99.9 goal" at 300, graph 0.9 offset 0.5, 0
plot "$out/tail_ours.dat" with lines linewidth 2 title "qttamberfdcanbus", \
     "$out/tail_virtualcan.dat" with lines linewidth 2 title "virtualcan"
PLOT
}

# qt_level <build> <Qt label>
qt_level() {
    local build=$1 qt=$2 out=$1/bench/canbus/full runs=() i
    rm -rf "$out"
    for i in 1 2 3; do
        canbus "$build" "$out/run$i"
        runs+=("$out/run$i/figures.txt")
    done
    local kind label ours virtual ratio lost
    for kind in classic fd; do
        label=$([ $kind = classic ] && echo "classic 8-byte" || echo "FD 64-byte")
        ours=$(median "ours.$kind.frames_per_s" "${runs[@]}")
        virtual=$(median "virtualcan.$kind.frames_per_s" "${runs[@]}")
        ratio=$(ratio_median "ours.$kind.frames_per_s" "virtualcan.$kind.frames_per_s" "${runs[@]}")
        lost=$(cat "${runs[@]}" | awk -v k="$kind" '$1 ~ "\\." k "\\.lost$" { s += $2 } END { print s + 0 }')
        row "$qt: QCanBus $label frames/s, ours vs virtualcan" ">= 5x virtualcan, 0 lost" \
            "$(printf '%.0f vs %.0f: %.2fx, %d lost' "$ours" "$virtual" "$ratio" "$lost")" \
            "$(awk -v r="$ratio" -v l="$lost" 'BEGIN { print (r >= 5 && l == 0) ? 1 : 0 }')"
    done
    local flood_runs
    flood_runs=$(for kind in classic fd; do
        for f in "${runs[@]}"; do
            awk -v k="$kind" '$1 == "ours." k ".frames_per_s" { o = $2 } $1 == "virtualcan." k ".frames_per_s" { v = $2 }
                END { printf "%.1f ", (v > 0) ? o / v : 0 }' "$f"
        done
    done)
    row "$qt: QCanBus floods, every run, ours / virtualcan (classic, then FD)" ">= 5x in each run" \
        "$flood_runs" "$(echo "$flood_runs" | awk '{ m = 1e9; for (i = 1; i <= NF; ++i) if ($i < m) m = $i; print (m >= 5) ? 1 : 0 }')"
    ours=$(median ours.write_median_us "${runs[@]}")
    row "$qt: one writeFrame call, median, debug lines off" "<= 1.5 us" \
        "$(printf '%.2f us (virtualcan %.2f us)' "$ours" "$(median virtualcan.write_median_us "${runs[@]}")")" \
        "$(at_most "$ours" 1.5)"
    local p99 p999 lost
    lost=$(cat "${runs[@]}" | awk '$1 ~ /latency_lost$/ { s += $2 } END { print s + 0 }')
    p99=$(median ours.latency_p99_us "${runs[@]}")
    p999=$(median ours.latency_p999_us "${runs[@]}")
    row "$qt: send -> framesReceived at 5,000 frames/s, p99" "<= 100 us" \
        "$(printf '%.0f us (virtualcan %.0f us), median %.0f (%.0f) us, %d lost' "$p99" \
            "$(median virtualcan.latency_p99_us "${runs[@]}")" "$(median ours.latency_p50_us "${runs[@]}")" \
            "$(median virtualcan.latency_p50_us "${runs[@]}")" "$lost")" "$(at_most "$p99" 100)"
    row "$qt: send -> framesReceived at 5,000 frames/s, p99.9" "<= 300 us" \
        "$(printf '%.0f us (virtualcan %.0f us)' "$p999" "$(median virtualcan.latency_p999_us "${runs[@]}")")" \
        "$(at_most "$p999" 300)"
    # virtualcan emits framesWritten inside writeFrame, before anything went out.
    local told
    told=$(median ours.written_p99_us "${runs[@]}")
    row "$qt: writeFrame -> framesWritten (the echo), one at a time, p99" "<= 222 us (a frame at 500k)" \
        "$(printf '%.1f us, median %.1f us, %d never (virtualcan, at once: %.1f us)' "$told" \
            "$(median ours.written_p50_us "${runs[@]}")" \
            "$(cat "${runs[@]}" | awk '$1 == "ours.written_missing" { s += $2 } END { print s + 0 }')" \
            "$(median virtualcan.written_p99_us "${runs[@]}")")" "$(at_most "$told" 222)"
    burst_row "$build" "$qt"
    usb_link_rows "$build" "$qt"
    local received sent
    received=$(median ours.classic.allocations_received "${runs[@]}")
    sent=$(median ours.classic.allocations_sent "${runs[@]}")
    row "$qt: allocations per received frame, through the plug-in" "<= 1 (the payload)" \
        "$(printf '%.3g (C read paths %.2g; %.3g hand-overs, a Qt event each)' "$received" \
            "$c_read_allocations" "$(median ours.classic.handovers_per_frame "${runs[@]}")")" \
        "$(at_most "$received" "$(awk -v z="$none" 'BEGIN { print 1 + z }')")"
    row "$qt: allocations per sent frame, in writeFrame" "0 (see below)" \
        "$(printf '%.2g (of them the C send path %.2g)' "$sent" "$c_send_allocations")" \
        "$(awk -v s="$sent" -v z="$none" 'BEGIN { print (s < z) ? 1 : 0 }')"
    for i in 2 32; do
        row "$qt: QCanBus::availableDevices, $i adapters" "-" \
            "$(printf '%.0f us, %d listed' "$(median "ours.enumerate_${i}_us" "${runs[@]}")" \
                "$(median "ours.enumerate_${i}_listed" "${runs[@]}")")" -
    done
    cost_rows "$qt" 1 "${runs[@]}"
    plot_latency "$out"
    pngs+=("$qt: $out/latency.png")
}

# burst_row <build> <Qt label>: 200 frames written at once at 125 kbit/s on a
# realtime bus; the time inside writeFrame against the burst's time on the bus
burst_row() {
    local build=$1 qt=$2 out=$1/bench/canbus/burst write bus
    TAMBER_EMU_BUS_TIMING=realtime canbus "$build" "$out" --burst-frames 200 --burst-bitrate 125000 || true
    write=$(awk '$1 == "ours.burst.write_ms" { print $2 }' "$out/figures.txt")
    bus=$(awk '$1 == "ours.burst.bus_ms" { print $2 }' "$out/figures.txt")
    row "$qt: 200 frames at once at 125 kbit/s (realtime bus), time in writeFrame" "<= 1% of the bus time" \
        "$(printf '%.2f ms of %.0f ms on the bus, %s lost' "${write:-0}" "${bus:-0}" \
            "$(awk '$1 == "ours.burst.lost" { print $2 }' "$out/figures.txt")")" \
        "$(awk -v w="${write:-1e9}" -v b="${bus:-0}" 'BEGIN { print (b > 0 && w <= b / 100) ? 1 : 0 }')"
}

# usb_link_rows <build> <Qt label>: canfd0 -> canfd1 through QCanBus on a
# realtime bus, over the instant link and the high-speed link model in one
# run: a flood's frames/s for each bus row, and a 4 KiB ISO-TP block (585
# classic frames written back to back at 1 Mbit/s), its time inside writeFrame
usb_link_rows() {
    local build=$1 qt=$2 out=$1/bench/canbus/usb_link figures kind label instant fast link write bus
    TAMBER_EMU_BUS_TIMING=realtime canbus "$build" "$out" --usb-link-frames 4000 || true
    figures=$out/figures.txt
    for kind in "classic8_1M|classic 8 bytes at 1 Mbit/s" "fd8_500k_5M|FD 8 bytes at 500 kbit/s, 5 Mbit/s data" \
        "fd64_1M_8M|FD 64 bytes at 1 Mbit/s, 8 Mbit/s data"; do
        label=${kind#*|}
        kind=${kind%%|*}
        instant=$(awk -v k="ours.usb_link.instant.$kind.frames_per_s" '$1 == k { print $2 }' "$figures")
        fast=$(awk -v k="ours.usb_link.highspeed.$kind.frames_per_s" '$1 == k { print $2 }' "$figures")
        row "$qt: QCanBus flood, $label, frames/s: high-speed link / instant" ">= 98% of instant" \
            "$(printf '%.0f / %.0f (%.1f%%), %s lost' "${fast:-0}" "${instant:-0}" \
                "$(awk -v f="${fast:-0}" -v i="${instant:-0}" 'BEGIN { print (i > 0) ? 100 * f / i : 0 }')" \
                "$(awk -v k="ours.usb_link.highspeed.$kind.lost" '$1 == k { print $2 }' "$figures")")" \
            "$(awk -v f="${fast:-0}" -v i="${instant:-0}" 'BEGIN { print (i > 0 && f >= 0.98 * i) ? 1 : 0 }')"
    done
    bus=$(awk '$1 == "ours.usb_link.block.bus_ms" { print $2 }' "$figures")
    for link in instant highspeed; do
        write=$(awk -v k="ours.usb_link.$link.block.write_ms" '$1 == k { print $2 }' "$figures")
        row "$qt: 585 classic frames at 1 Mbit/s (4 KiB ISO-TP block), $link link, time in writeFrame" "-" \
            "$(printf '%.2f ms; last frame read after %.1f ms, %.1f ms on the bus, %s lost' "${write:-0}" \
                "$(awk -v k="ours.usb_link.$link.block.received_ms" '$1 == k { print $2 }' "$figures")" \
                "${bus:-0}" "$(awk -v k="ours.usb_link.$link.block.lost" '$1 == k { print $2 }' "$figures")")" -
    done
}

# The paced run's threads by role: the benchmark's own, the receiving
# device's listener and the sending device's (which collects the echoes).
thread_role() {
    case "$1" in
        canbus_bench) echo application ;;
        bench_sender) echo sender ;;
        canfd1_rx) echo "canfd1 listener" ;;
        canfd0_rx) echo "canfd0 listener (echoes)" ;;
        canfd0_tx) echo "canfd0 writer" ;;
        *) echo "$1" ;;
    esac
}

# wakeups_by_thread <key prefix> <figures files...>: "role n (CPU), ..." over
# the threads of the paced run, the median of each
wakeups_by_thread() {
    local prefix=$1 names name list=""
    shift
    names=$(cat "$@" | sed -n "s/^$prefix\.thread\.\(.*\)\.wakeups_per_frame .*/\1/p" | sort -u)
    for name in $names; do
        list+="${list:+, }$(thread_role "$name") $(printf '%.2f' "$(median "$prefix.thread.$name.wakeups_per_frame" "$@")")"
        list+=" ($(printf '%.0f' "$(median "$prefix.thread.$name.cpu_us_per_frame" "$@")") us)"
    done
    echo "$list"
}

# cost_rows <label> <judged: 1 or 0> <figures files...>: idle and paced
# costs, ours beside virtualcan; unjudged rows show their goal and no verdict
cost_rows() {
    local qt=$1 judged=$2 rate ours virtual ratio
    shift 2
    verdict() { if [ "$judged" = 1 ]; then echo "$1"; else echo -; fi; }
    ours=$(median ours.idle_cpu_ms "$@")
    row "$qt: idle 10 s, two devices connected, process CPU" "<= 20 ms" \
        "$(printf '%.1f ms, %.0f wake-ups (virtualcan %.1f ms, %.0f)' "$ours" "$(median ours.idle_wakeups "$@")" \
            "$(median virtualcan.idle_cpu_ms "$@")" "$(median virtualcan.idle_wakeups "$@")")" \
        "$(verdict "$(at_most "$ours" 20)")"
    ours=$(median ours.disconnect_ms "$@")
    row "$qt: disconnectDevice of an idle device" "<= 10 ms" \
        "$(printf '%.2f ms (virtualcan %.2f ms)' "$ours" "$(median virtualcan.disconnect_ms "$@")")" \
        "$(verdict "$(at_most "$ours" 10)")"
    for rate in 5000 9000; do
        ours=$(median "ours.paced$rate.cpu_ms" "$@")
        virtual=$(median "virtualcan.paced$rate.cpu_ms" "$@")
        ratio=$(ratio_median "ours.paced$rate.cpu_ms" "virtualcan.paced$rate.cpu_ms" "$@")
        row "$qt: paced ${rate%000},000 frames/s from a sender thread, process CPU" "<= virtualcan (aim 0.5x)" \
            "$(printf '%.2f s vs %.2f s: %.2fx, %d lost' "$(awk -v m="$ours" 'BEGIN { print m / 1000 }')" \
                "$(awk -v m="$virtual" 'BEGIN { print m / 1000 }')" "$ratio" \
                "$(cat "$@" | awk -v k="ours.paced$rate.lost" '$1 == k { s += $2 } END { print s + 0 }')")" \
            "$(verdict "$(at_most "$ratio" 1)")"
    done
    row "$qt: one writeFrame call, frames one at a time (5,000 frames/s)" "-" \
        "$(printf '%.1f us (virtualcan %.1f us)' "$(median ours.paced5000.write_median_us "$@")" \
            "$(median virtualcan.paced5000.write_median_us "$@")")" -
    for peer in ours virtualcan; do
        row "$qt: wake-ups per frame at 5,000 frames/s, $peer (by thread, CPU per frame)" "-" \
            "$(printf '%.2f: ' "$(median "$peer.paced5000.wakeups_per_frame" "$@")")$(wakeups_by_thread "$peer.paced5000" "$@")" -
    done
}

# testbed_costs <top>: the idle and paced costs through the libusb layer on
# the umockdev testbed, as a Release build of its own
testbed_costs() {
    local top=$1 build=$1/build-bench-testbed out
    mkdir -p "$build"
    if ! cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAMBER_USB=libusb -DTAMBER_USB_TESTBED=ON \
        -DTAMBER_BUILD_BENCH=ON -DTAMBER_BUILD_TESTS=OFF -DTAMBER_BUILD_EXAMPLES=OFF >"$build/configure.log" 2>&1 ||
        ! cmake --build "$build" -j4 --target canbus_bench >"$build/build.log" 2>&1; then
        row "libusb through umockdev: costs" "-" "no testbed build in this tree" -
        return 0
    fi
    # One run: umockdev's emulation of usbfs costs a millisecond or more per
    # transfer, so the paced rows measure the testbed more than the layer.
    out=$build/bench/canbus/costs
    rm -rf "$out"
    mkdir -p "$out"
    QT_PLUGIN_PATH="$build/plugins" timeout 900 umockdev-wrapper "$build/bench/canbus/canbus_bench" \
        --costs-only 1 --out "$out" >"$out/figures.txt" 2>"$out/stderr.log" ||
        { tail -20 "$out/stderr.log"; return 1; }
    # Shown, not judged: umockdev's usbfs emulation is most of what they measure.
    cost_rows "libusb through umockdev" 0 "$out/figures.txt"
}

scan() {
    local json=$1/scan.json
    "$1"/bench/scan_bench --benchmark_min_time=0.2 --benchmark_format=json >"$json" 2>/dev/null
    local n
    for n in 2 32; do
        row "tamber_list_scan, $n adapters" "-" "$(printf '%.0f us, %d listed' \
            "$(counter "$json" "list_scan/$n" real_time)" "$(counter "$json" "list_scan/$n" listed)")" -
    done
}

# The emulated bus between two processes, and paced by its bitrate.
emulated_bus() {
    local build=$1 json=$1/shared_bus.json name rate lost
    "$build"/bench/shared_bus_bench --benchmark_format=json >"$json" 2>/dev/null
    for name in classic_unpaced fd_unpaced; do
        rate=$(counter "$json" "shared_bus/$name/200000/iterations:1/manual_time" frames_per_s)
        lost=$(counter "$json" "shared_bus/$name/200000/iterations:1/manual_time" lost)
        row "shared bus, two processes, ${name%_*} ($([ $name = fd_unpaced ] && echo 64 || echo 8)-byte), unpaced, frames/s" \
            ">= 100,000, 0 lost" "$(printf '%.0f, %d lost' "$rate" "$lost")" \
            "$(awk -v r="$rate" -v l="$lost" 'BEGIN { print (r >= 100000 && l == 0) ? 1 : 0 }')"
    done
    # The realtime runs, as a share of what a 1 Mbit/s bus carries back to back
    # (111 bits a classic 8-byte frame).
    local realtime
    for realtime in "classic_realtime_1M/20000|shared bus, two processes, realtime 1 Mbit/s classic 8-byte" \
        "classic_realtime_1M_two_senders/10000|shared bus, two sending processes together, realtime 1 Mbit/s"; do
        name="shared_bus/${realtime%%|*}/iterations:1/manual_time"
        bus_rate_row "${realtime#*|}" 9009 "$(counter "$json" "$name" frames_per_s)" "$(counter "$json" "$name" lost)"
    done
    # A flood through QCanBus as fast as writeFrame returns, on a realtime bus
    # at 500 kbit/s, beside ten busy processes.
    local hogs=() i out=$build/bench/canbus/realtime
    for i in $(seq 10); do
        (while :; do :; done) &
        hogs+=($!)
    done
    TAMBER_EMU_BUS_TIMING=realtime canbus "$build" "$out" --realtime-frames 20000 || true
    local load
    load=$(cut -d' ' -f1 /proc/loadavg)
    kill "${hogs[@]}"
    wait "${hogs[@]}" 2>/dev/null || true
    bus_rate_row "QCanBus flood, realtime 500 kbit/s, 10 busy processes beside (load $load)" 4505 \
        "$(awk '$1 == "ours.realtime.frames_per_s" { print $2 }' "$out/figures.txt")" \
        "$(awk '$1 == "ours.realtime.lost" { print $2 }' "$out/figures.txt")"
}

# bus_rate_row <measure> <frames/s the bus carries back to back> <frames/s> <lost>
bus_rate_row() {
    local share
    share=$(awk -v r="${3:-0}" -v b="$2" 'BEGIN { print r / b }')
    row "$1" "$(printf "95-100%% of %'d/s, 0 lost" "$2")" \
        "$(printf '%.0f frames/s (%.1f%%), %s lost' "${3:-0}" "$(awk -v s="$share" 'BEGIN { print 100 * s }')" "${4:-all}")" \
        "$(awk -v s="$share" -v l="${4:-1}" 'BEGIN { print (s >= 0.95 && s <= 1.005 && l == 0) ? 1 : 0 }')"
}

# The Python package's bus (python/) on the bench build: its venv, as the tests make it.
python_level() {
    local build=$1 top=$2 venv=$1/python-venv figures=$1/python_bench.txt
    [ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv" >/dev/null
    "$venv/bin/pip" install -q --no-build-isolation --no-deps --force-reinstall "$top/python" >/dev/null 2>&1 ||
        { row "Python: the bus's costs" "-" "the package did not install" -; return 0; }
    local bench="$top/bench/python/receiver_bench.py"
    export TAMBER_LIBRARY=$build/api/libtamber.so.1
    { timeout 120 "$venv/bin/python" "$bench" idle 10 && timeout 300 "$venv/bin/python" "$bench" full 50000; } \
        >"$figures" 2>"$figures.stderr" || { tail -5 "$figures.stderr"; unset TAMBER_LIBRARY; return 1; }
    unset TAMBER_LIBRARY
    local wakeups
    wakeups=$(awk '$1 == "idle.wakeups_per_s" { print $2 }' "$figures")
    row "Python: one bus open on an idle bus, process wake-ups per second" "<= 2" \
        "$(printf '%.1f (%.2f ms CPU per second)' "$wakeups" "$(awk '$1 == "idle.cpu_ms_per_s" { print $2 }' "$figures")")" \
        "$(at_most "$wakeups" 2)"
    row "Python: recv on a full realtime 1 Mbit/s bus (classic 8-byte, another process sending)" "-" \
        "$(awk '{ f[$1] = $2 } END { printf "%.1f us and %.2f wake-ups per frame (%.0f%% of a core), %d frames/s, %d lost",
            f["full.cpu_us_per_frame"], f["full.wakeups_per_frame"], 100 * f["full.cpu_share"],
            f["full.frames_per_s"], f["full.lost"] }' "$figures")" -
}

print_table() {
    printf '\n| %-70s | %-24s | %-60s | %-5s |\n' measure goal figure ""
    printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..72})" "$(printf -- '-%.0s' {1..26})" \
        "$(printf -- '-%.0s' {1..62})" "-------"
    local r measure goal figure verdict
    for r in "${rows[@]}"; do
        IFS='|' read -r measure goal figure verdict <<<"$r"
        printf '| %-70s | %-24s | %-60s | %-5s |\n' "$measure" "$goal" "$figure" "$verdict"
    done
}

# release_build <top> <build> <Qt major>: false when that Qt cannot be built against
release_build() {
    local top=$1 build=$2 qt=$3
    mkdir -p "$build"
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAMBER_USB=emulated -DTAMBER_BUILD_BENCH=ON \
        -DTAMBER_BUILD_TESTS=OFF -DTAMBER_BUILD_EXAMPLES=OFF -DTAMBER_QT="$qt" >"$build/configure.log" 2>&1 &&
        cmake --build "$build" -j4 >"$build/build.log" 2>&1 &&
        # Where the tree knows one Qt only, the option is ignored: the plug-in says which it got.
        [[ $(ldd "$build/plugins/canbus/libqttamberfdcanbus.so") == *"libQt${qt}Core"* ]]
}

pngs=()

full() {
    local top=$1
    local build=$top/build-bench
    release_build "$top" "$build" 5 || { cat "$build/configure.log" "$build/build.log"; return 1; }
    c_level "$build"
    usb_link "$build"
    scan "$build"
    timing_search "$build"
    emulated_bus "$build"
    python_level "$build" "$top"
    qt_level "$build" "Qt 5"
    if release_build "$top" "$build-qt6" 6; then
        qt_level "$build-qt6" "Qt 6"
    else
        row "Qt 6: through QCanBus" "-" "no Qt 6 build of the plug-in in this tree" -
    fi
    testbed_costs "$top"
    print_table
    # Latency tails follow how busy the machine is; the figures are read beside it.
    printf '\nLoad average when done (1, 5, 15 minutes) on %s cores: %s\n' "$(nproc)" \
        "$(cut -d' ' -f1-3 /proc/loadavg)"
    printf 'Allocations: counted after a warm-up of 8192 frames; "0" is met below %s per frame, which is a\n' "$none"
    printf 'bounded number of allocations over the whole run (queues growing to their deepest), not one per frame.\n'
    printf 'Rows through QCanBus: the median of 3 runs, virtualcan (of the same Qt) measured in the same runs.\n'
    printf 'Latency distribution of ours and virtualcan: %s\n' "${pngs[@]}"
}

# qt_only <top> <Qt major>: the rows through QCanBus of one Qt
qt_only() {
    local top=$1 qt=$2 build=$1/build-bench-qt$2
    release_build "$top" "$build" "$qt" || { cat "$build/configure.log" "$build/build.log"; return 1; }
    qt_level "$build" "Qt $qt"
    print_table
    printf '\nLoad average when done (1, 5, 15 minutes) on %s cores: %s\n' "$(nproc)" \
        "$(cut -d' ' -f1-3 /proc/loadavg)"
}

case "${1:-}" in
    smoke) smoke "$2" ;;
    full) full "$2" ;;
    qt) qt_only "$2" "${3:-6}" ;;
    *)
        echo "usage: bash scripts/bench.sh smoke <build> | full <top> | qt <top> [5|6]" >&2
        exit 2
        ;;
esac
