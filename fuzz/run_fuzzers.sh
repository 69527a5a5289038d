#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds every fuzz target with clang and libFuzzer in a tree of its own (kept and
# reused between runs) and fuzzes each one for a bounded number of inputs.
# Usage: run_fuzzers.sh SOURCE_DIR WORK_DIR CLANG CLANGXX
# Environment: FUZZ_RUNS (inputs per target, 20000), FUZZ_SECONDS (time limit per
# target, 5), FUZZ_JOBS (build jobs, and targets fuzzed side by side, 2). Exits 77
# when clang cannot build libFuzzer programs, which CTest reports as a skipped test.
# The long runs are fuzz/run_long.sh.
set -eu
src=$1
work=$2
cc=$3
cxx=$4
runs=${FUZZ_RUNS:-20000}
seconds=${FUZZ_SECONDS:-5}
jobs=${FUZZ_JOBS:-2}

mkdir -p "$work"
probe="$work/probe"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe.cc"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe.cc" -o "$probe" >"$probe.log" 2>&1; then
    echo "run_fuzzers: $cxx cannot build libFuzzer programs; skipping"
    cat "$probe.log"
    exit 77
fi

# Configuring an existing tree only picks up new or changed files; only the
# fuzzers and the libraries they link are built.
tree="$work/tree"
if ! cmake -S "$src" -B "$tree" -G "Unix Makefiles" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVELMARA_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >"$work/configure.log" 2>&1; then
    tail -40 "$work/configure.log"
    exit 1
fi
if ! cmake --build "$tree" --target velmara_fuzzers -j "$jobs" >"$work/build.log" 2>&1; then
    grep -E 'error|Error' "$work/build.log" | head -40
    exit 1
fi

# One target's bounded run; its log and outcome stay in its run folder.
fuzz_one() {
    name=$1
    fuzzer=$2
    run="$work/run/$name"
    set -- -runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -close_fd_mask=2 -artifact_prefix="$work/artifacts/$name-"
    if [ -f "$src/fuzz/$name.dict" ]; then set -- "$@" -dict="$src/fuzz/$name.dict"; fi
    # New inputs go to the run's own corpus; the seeds in the source stay as they are.
    set -- "$@" "$run/corpus"
    if [ -d "$src/fuzz/corpus/$name" ]; then set -- "$@" "$src/fuzz/corpus/$name"; fi
    if (cd "$run" && TMPDIR="$run" "$fuzzer" "$@") >"$run/log" 2>&1; then
        echo ok >"$run/outcome"
    else
        echo failed >"$run/outcome"
    fi
}

# FUZZ_JOBS targets at a time, so the whole run stays short.
count=0
names=""
running=0
mkdir -p "$work/artifacts"
for fuzzer in "$tree"/fuzz/*_fuzz; do
    [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
    stem=$(basename "$fuzzer")
    name=${stem%_fuzz}
    [ -f "$src/fuzz/${stem}.cc" ] || continue    # left over from a removed target
    count=$((count + 1))
    names="$names $name"
    rm -rf "$work/run/$name"
    mkdir -p "$work/run/$name/corpus"
    fuzz_one "$name" "$fuzzer" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait
        running=0
    fi
done
wait

failed=0
for name in $names; do
    run="$work/run/$name"
    if [ "$(cat "$run/outcome" 2>/dev/null)" = ok ]; then
        echo "run_fuzzers: $name: $(grep -E '^Done [0-9]+ runs' "$run/log" | tail -1)"
    else
        failed=$((failed + 1))
        echo "run_fuzzers: $name FAILED (log $run/log, inputs kept in $work/artifacts/)"
        tail -60 "$run/log"
    fi
done

if [ "$count" -eq 0 ]; then
    echo "run_fuzzers: no fuzz targets were built"
    exit 1
fi
[ "$failed" -eq 0 ]
