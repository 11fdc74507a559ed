#!/usr/bin/env bash
# Builds and runs every test: the default (g++) and clang builds, the
# AddressSanitizer and ThreadSanitizer builds, memcheck, the fuzz targets for
# a while each, and the benchmarks for a moment each (so they cannot rot). The
# default build's kit tests install it into a temporary prefix, build the
# example plug-in against that, run it in the installed vfs-host and pack the
# Debian package. Every stage runs, even after one failed; the run ends with
# one line per stage and the verdict, and exits 1 if a stage failed.
#
#   scripts/test.sh            everything
#   FUZZ_SECONDS=10 scripts/test.sh
#   STAGES="default fuzz" scripts/test.sh      only these stages
#   STAGE_LIMIT_TSAN=3000 scripts/test.sh      another time limit for a stage
#
# Each stage has a time limit (scripts/stage.sh); one that passes ends the
# stage's process group and reports "FAILED: NAME (timed out after N s)".
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
summary=()
failed=()

# shellcheck source=scripts/stage.sh
source scripts/stage.sh

# ctest's count of the tests that passed, from its closing line.
tests_line() {
    local line
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/$1.log" |
        tail -n 1) || true
    if [ -z "$line" ]; then
        echo "$1: no tests ran (the configure or the build failed)"
    else
        echo "$1: $line" | sed -E 's/[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+)/\1 of \2 tests failed/; s/: 0 of ([0-9]+) tests failed/: \1 tests passed/'
    fi
}

# Time limits in seconds: each is several times what the stage takes on 2
# processors, so that only a hang reaches it, and a run with one hung stage
# still ends within an hour.
declare -A limits=([default]=900 [clang]=900 [asan]=1200 [tsan]=1200)
for preset in default clang asan tsan; do
    wanted "$preset" || continue
    stage "$preset" "${limits[$preset]}" cmake --workflow --preset "$preset"
    summary+=("$(tests_line "$preset")")
done

if wanted memcheck; then
    stage memcheck 900 scripts/memcheck.sh build/default
    clean=$(grep -c -- '^-- memcheck .*: clean$' "$logs/memcheck.log" || true)
    dirty=$(grep -c -- '^-- memcheck .*: FAILED$' "$logs/memcheck.log" || true)
    summary+=("memcheck: $clean cases clean, $dirty with errors")
fi

if [ -f fuzz/CMakeLists.txt ] && wanted fuzz; then
    fuzz_seconds=${FUZZ_SECONDS:-60}
    # The build, then each target for its time and its own limit (scripts/fuzz.sh).
    fuzz_targets=$(find fuzz -maxdepth 1 -name 'fuzz_*.cc' | wc -l)
    stage fuzz $((600 + fuzz_targets * (fuzz_seconds + 70))) scripts/fuzz.sh "$fuzz_seconds"
    targets=$(grep -c -- '^-- .*: [0-9]*s$' "$logs/fuzz.log" || true)
    executions=$(sed -nE 's/^stat::number_of_executed_units: ([0-9]+)$/\1/p' "$logs/fuzz.log" |
        awk '{ n += $1 } END { print n + 0 }')
    summary+=("fuzz: $targets targets, $executions executions")
fi

if [ -x bench/run.sh ] && wanted benchmarks; then
    stage benchmarks 900 bench/run.sh --smoke
    benchmarks=$(grep -cE '^[A-Za-z_][^ ]* +[0-9.e+-]+ (ns|us|ms|s) ' "$logs/benchmarks.log" || true)
    summary+=("benchmarks: $benchmarks run for a moment each")
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
verdict
