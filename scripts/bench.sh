#!/usr/bin/env bash
# bash scripts/bench.sh smoke <build>  every benchmark once and briefly, for crashes only
#                                      (no goal is checked: figures from a short run mean nothing)
# bash scripts/bench.sh full <top>     a Release build of its own in <top>/build-bench, every
#                                      measure, and one table: measure, goal, figure, met or short
set -euo pipefail

smoke() {
    local build=$1
    local program log
    for program in "$build"/bench/*_bench; do
        echo "$(basename "$program")"
        log=$build/bench/$(basename "$program").smoke.log
        timeout 300 "$program" --benchmark_min_time=0.01 >"$log" 2>&1 || { cat "$log"; return 1; }
    done
}

rows=()
# row <measure> <goal text> <figure text> <met: 1 or 0>
row() { rows+=("$1|$2|$3|$([ "$4" = 1 ] && echo met || echo short)"); }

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
            "$(printf '%.0f (%.2f records per transfer), %d lost' "$rate" \
                "$(counter "$json" "$name" records_per_transfer)" "$lost")" \
            "$(awk -v r="$rate" -v l="$lost" 'BEGIN { print (r >= 1000000 && l == 0) ? 1 : 0 }')"
        send=$(counter "$json" "$name" allocs_per_frame_send)
        read=$(counter "$json" "$name" allocs_per_frame_read)
        row "allocations per frame, C library + emulated layer, $length-byte" "0" \
            "$(printf '%.3f (send path %.3f, read paths %.3f)' "$(awk -v s="$send" -v r="$read" \
                'BEGIN { print s + r }')" "$send" "$read")" \
            "$(awk -v s="$send" -v r="$read" 'BEGIN { print (s + r == 0) ? 1 : 0 }')"
    done
}

timing_search() {
    local json=$1/bit_timing.json
    "$1"/bench/bit_timing_bench --benchmark_min_time=0.2 --benchmark_format=json >"$json" 2>/dev/null
    # The slowest case of each kind of limits, in microseconds.
    local real hostile
    real=$(jq '[.benchmarks[] | select(.label | test("wide limits")) | .real_time] | max / 1000' "$json")
    hostile=$(jq '[.benchmarks[] | select(.label | test("wide limits") | not) | .real_time] | max / 1000' \
        "$json")
    row "timing search, slowest case on real limits" "<= 100 us" "$(printf '%.1f us' "$real")" \
        "$(at_most "$real" 100)"
    row "timing search, slowest case on hostile limits" "a few ms (<= 5000 us)" \
        "$(printf '%.1f us' "$hostile")" "$(at_most "$hostile" 5000)"
}

print_table() {
    printf '\n| %-70s | %-24s | %-48s | %-5s |\n' measure goal figure ""
    printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..72})" "$(printf -- '-%.0s' {1..26})" \
        "$(printf -- '-%.0s' {1..50})" "-------"
    local r measure goal figure verdict
    for r in "${rows[@]}"; do
        IFS='|' read -r measure goal figure verdict <<<"$r"
        printf '| %-70s | %-24s | %-48s | %-5s |\n' "$measure" "$goal" "$figure" "$verdict"
    done
}

full() {
    local top=$1
    local build=$top/build-bench
    mkdir -p "$build"
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAMBER_USB=emulated -DTAMBER_BUILD_BENCH=ON \
        -DTAMBER_BUILD_TESTS=OFF -DTAMBER_BUILD_EXAMPLES=OFF >"$build/configure.log" 2>&1 ||
        { cat "$build/configure.log"; return 1; }
    cmake --build "$build" -j4 >/dev/null
    c_level "$build"
    timing_search "$build"
    print_table
}

case "${1:-}" in
    smoke) smoke "$2" ;;
    full) full "$2" ;;
    *)
        echo "usage: bash scripts/bench.sh smoke <build> | full <top>" >&2
        exit 2
        ;;
esac
