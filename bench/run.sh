#!/bin/sh
# Builds the benchmarks (the `bench` preset), runs every program and writes
# docs/performance.md with its plots.
#
#   bench/run.sh            full run (about fifteen minutes), then the report
#   bench/run.sh --smoke    each benchmark for a moment; no report, no judging
#
# BUILD_DIR chooses the build directory (default build/bench).
set -eu

cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/bench}
smoke=0
case "${1:-}" in
--smoke) smoke=1 ;;
"") ;;
*) echo "usage: bench/run.sh [--smoke]" >&2; exit 2 ;;
esac

programs="event_bench lookup_bench vfs_ops_bench scale_bench sim_bench"
cmake --preset bench -B "$build" >/dev/null
# shellcheck disable=SC2086 # one argument per program
cmake --build "$build" --target $programs
out="$build/bench/results"
mkdir -p "$out"
ran=""

# Runs one benchmark program as `name`, the benchmarks `filter` chooses.
run_program() {
    name=$1
    binary="$build/bench/$2"
    filter=$3
    if [ "$smoke" = 1 ]; then
        "$binary" --benchmark_min_time=0.01 --benchmark_filter="$filter"
        return
    fi
    # Repetitions in random order, so that drift of the machine spreads
    # over all benchmarks alike; the report takes each one's median. The
    # event, lookup and per-operation benchmarks keep every repetition,
    # for the spread the report prints beside each median and the fastest
    # and slowest repetition it judges peers and floors by.
    repetitions=3
    only_aggregates=true
    case "$name" in
    event_bench | mount_floor)
        repetitions=7
        only_aggregates=false
        ;;
    lookup_bench | vfs_ops_bench)
        repetitions=5
        only_aggregates=false
        ;;
    esac
    "$binary" --benchmark_min_time=0.2 --benchmark_repetitions=$repetitions \
        --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=$only_aggregates \
        --benchmark_filter="$filter" \
        --benchmark_out="$out/$name.json" --benchmark_out_format=json
    ran="$ran $out/$name.json"
}

# The mount's floor runs in a process of its own, after every other server
# of the event benchmarks is gone: no polling server shares its processors.
run_program event_bench event_bench -event/mount_floor
run_program mount_floor event_bench event/mount_floor
for program in lookup_bench vfs_ops_bench scale_bench sim_bench; do
    run_program "$program" "$program" .
done

if [ "$smoke" = 0 ]; then
    # shellcheck disable=SC2086 # one argument per result file
    python3 bench/report.py --out docs/performance.md --plots docs $ran
    echo "run.sh: wrote docs/performance.md"
fi
