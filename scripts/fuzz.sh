#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for the
# given number of seconds (default 60) on a copy of its seed corpus in
# fuzz/corpus/NAME, where fuzz_NAME is the target. A crash, or an input that
# takes too long, fails the run and leaves the input in build/fuzz/artifacts/.
# A target that runs 60 s past its time is ended (in the run's process group,
# so that a limit of the whole run still reaches it) and reported as
# "NAME: timed out after N s"; the run then exits 124.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
status=0
for target in build/fuzz/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    name=${name#fuzz_}
    work=$(mktemp -d)
    if [ -d "fuzz/corpus/$name" ]; then
        cp -r "fuzz/corpus/$name/." "$work/"
    fi
    # No input may take 10 s. The configuration target takes texts up to 1 MiB,
    # starting from seeds of that size, and holds its walk over one to a time
    # linear in the text itself.
    limits=(-timeout=10)
    if [ "$name" = attribute_lookup ]; then
        limits+=(-max_len=1048576)
        printf '<vfs>%s</vfs>' "$(printf '<libusb></libusb>%.0s' $(seq 61680))" >"$work/large-children"
        printf '<vfs><libusb name="%s"/></vfs>' "$(printf 'n%.0s' $(seq 1048000))" >"$work/large-value"
    fi
    echo "-- $name: ${seconds}s"
    limit=$((seconds + 60))
    code=0
    timeout --foreground --kill-after=10 "$limit" "$target" -max_total_time="$seconds" -print_final_stats=1 \
        "${limits[@]}" -artifact_prefix="$artifacts/$name-" "$work" >"$artifacts/$name.log" 2>&1 ||
        code=$?
    if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
        tail -n 40 "$artifacts/$name.log"
        echo "-- $name: timed out after $limit s"
        status=124
    elif [ "$code" -ne 0 ]; then
        tail -n 40 "$artifacts/$name.log"
        [ "$status" -eq 124 ] || status=1
    fi
    grep -E '^(Done|stat::number_of_executed_units)' "$artifacts/$name.log" || true
    rm -rf "$work"
done
exit $status
