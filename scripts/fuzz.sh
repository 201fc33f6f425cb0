#!/usr/bin/env bash
# bash scripts/fuzz.sh <top>   builds the libFuzzer targets with Clang in <top>/build-fuzz
#                              (address and undefined-behaviour sanitizers) and runs each from
#                              its seed corpus in fuzz/corpus for a fixed number of inputs.
# A crash, a sanitizer report, a failed check or an input slower than the limit fails; the
# input that did it is kept in build-fuzz/artifacts. FUZZ_RUNS (inputs per target) and
# FUZZ_SEED change the run; the defaults make every run the same.
set -euo pipefail
top=$1
build=$top/build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)
runs=${FUZZ_RUNS:-30000}
seed=${FUZZ_SEED:-1}

printf '\n==> %s\n' "libFuzzer targets under AddressSanitizer+UndefinedBehaviorSanitizer, from their seed corpora"
mkdir -p "$build"
CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBER_USB=emulated \
    -DTAMBER_BUILD_FUZZ=ON -DTAMBER_BUILD_TESTS=OFF -DTAMBER_BUILD_EXAMPLES=OFF >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$jobs"

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
mkdir -p "$build/artifacts"
for program in "$build"/fuzz/*_fuzz; do
    name=$(basename "$program")
    # New inputs go to a scratch folder; the seeds in the tree stay as they are.
    work=$build/corpus/$name
    rm -rf "$work"
    mkdir -p "$work"
    echo "$name: $runs inputs"
    "$program" -runs="$runs" -timeout=5 -seed="$seed" -artifact_prefix="$build/artifacts/$name-" \
        "$work" "$top/fuzz/corpus/$name" >"$build/$name.log" 2>&1 || { tail -60 "$build/$name.log"; exit 1; }
    tail -n 1 "$build/$name.log"
done
