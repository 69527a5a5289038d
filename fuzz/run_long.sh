#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The long fuzzing runs whose figures docs/reliability.md records: every named
# target (all of them when none is named) for RUNS inputs, JOBS targets at a time,
# each starting from its seeds and the corpus it grew in earlier runs.
# Usage: run_long.sh FUZZ_TREE WORK_DIR RUNS JOBS [target...]
#   RUNS: a number of inputs, or a time such as 600s (each target for that long).
#   FUZZ_TREE: a build tree configured with clang and -DVELMARA_FUZZ=ON in which
#   the target velmara_fuzzers is built. WORK_DIR keeps one folder per target with
#   its grown corpus, its log and any input that made it fail.
# Prints one line per target: name, executions, seconds, result.
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--one" ]; then
    # One target; called by the loop below, several at a time.
    tree=$2 work=$3 runs=$4 name=$5
    dir="$work/$name"
    mkdir -p "$dir/corpus" "$dir/artifacts"
    case $runs in
        *s) limit="-max_total_time=${runs%s}" ;;
        *) limit="-runs=$runs" ;;
    esac
    set -- "$limit" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/"
    if [ -f "$src/fuzz/$name.dict" ]; then set -- "$@" -dict="$src/fuzz/$name.dict"; fi
    # New inputs go to the grown corpus; the seeds in the source stay as they are.
    set -- "$@" "$dir/corpus"
    if [ -d "$src/fuzz/corpus/$name" ]; then set -- "$@" "$src/fuzz/corpus/$name"; fi
    start=$(date +%s)
    result=clean
    (cd "$dir" && TMPDIR="$dir" "$tree/fuzz/${name}_fuzz" "$@") >"$dir/log" 2>&1 ||
        result="FAILED(log:$dir/log)"
    end=$(date +%s)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    echo "$name executions=${execs:-?} seconds=$((end - start)) result=$result"
    exit 0
fi

tree=$(cd "$1" && pwd)
work=$2
runs=$3
jobs=$4
shift 4
mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ $# -eq 0 ]; then
    for f in "$src"/fuzz/*_fuzz.cc; do
        stem=$(basename "$f" .cc)
        set -- "$@" "${stem%_fuzz}"
    done
fi
printf '%s\n' "$@" | xargs -P "$jobs" -I{} "$0" --one "$tree" "$work" "$runs" {}
