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
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
summary=()
failed=()

# stage NAME COMMAND...: runs the command under a heading, its output shown and kept in
# $logs/NAME.log; a failure is counted, not fatal.
stage() {
    local name=$1
    shift
    echo
    echo "== $name"
    local status=0
    "$@" 2>&1 | tee "$logs/$name.log" || status=$?
    if [ "$status" -ne 0 ]; then
        failed+=("$name")
    fi
    return 0
}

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

for preset in default clang asan tsan; do
    stage "$preset" cmake --workflow --preset "$preset"
    summary+=("$(tests_line "$preset")")
done

stage memcheck scripts/memcheck.sh build/default
clean=$(grep -c -- '^-- memcheck .*: clean$' "$logs/memcheck.log" || true)
dirty=$(grep -c -- '^-- memcheck .*: FAILED$' "$logs/memcheck.log" || true)
summary+=("memcheck: $clean cases clean, $dirty with errors")

if [ -f fuzz/CMakeLists.txt ]; then
    stage fuzz scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
    targets=$(grep -c -- '^-- .*: [0-9]*s$' "$logs/fuzz.log" || true)
    executions=$(sed -nE 's/^stat::number_of_executed_units: ([0-9]+)$/\1/p' "$logs/fuzz.log" |
        awk '{ n += $1 } END { print n + 0 }')
    summary+=("fuzz: $targets targets, $executions executions")
fi

if [ -x bench/run.sh ]; then
    stage benchmarks bench/run.sh --smoke
    benchmarks=$(grep -cE '^[A-Za-z_][^ ]* +[0-9.e+-]+ (ns|us|ms|s) ' "$logs/benchmarks.log" || true)
    summary+=("benchmarks: $benchmarks run for a moment each")
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -eq 0 ]; then
    echo "PASSED: every stage"
else
    echo "FAILED: ${failed[*]}"
    exit 1
fi
