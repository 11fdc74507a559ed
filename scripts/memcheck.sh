#!/usr/bin/env bash
# Runs vfs-host's demo, every golden script and the replay of the recorded
# device (where umockdev-run is installed) under valgrind's memcheck: any
# memory error, and any definitely or indirectly lost block, fails the run.
# vfs-host never unloads its plug-ins, so their frames stay readable in the
# reports. The exit status of vfs-host itself is not judged here (the golden
# tests do that): a case may fail on purpose.
#
#   scripts/memcheck.sh [BUILD_DIR]     (default: build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
host="$build/host/vfs-host"
[ -x "$host" ] || { echo "memcheck: no $host; build first" >&2; exit 2; }

# An exit status of vfs-host's own would never be this one.
valgrind_failed=86
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# The entrypoint waits in poll(2): valgrind follows none of what the kernel
# writes through an io_uring, and under it the recorded device's replay
# misses completions while the wait blocks in io_uring_enter.
export ORBELN_WAIT=poll

memcheck=(valgrind --quiet --error-exitcode=$valgrind_failed --leak-check=full
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect)

status=0
# Judges one run by its exit code and its log.
judge() {
    local name=$1 code=$2
    if [ "$code" -eq "$valgrind_failed" ] || [ -s "$logs/$name.log" ]; then
        echo "-- memcheck $name: FAILED"
        cat "$logs/$name.log"
        status=1
    else
        echo "-- memcheck $name: clean"
    fi
}

run() {
    local name=$1
    shift
    local code=0
    "${memcheck[@]}" --log-file="$logs/$name.log" "$host" "$@" >/dev/null 2>&1 </dev/null ||
        code=$?
    judge "$name" "$code"
}

run demo demo
for script in tests/golden/cases/*.vfs; do
    case=${script%.vfs}
    args=()
    if [ -f "$case.args" ]; then
        # Shell words, split as the golden runner splits them.
        mapfile -d '' args < <(python3 -c \
            'import shlex, sys; [print(w, end="\0") for w in shlex.split(open(sys.argv[1]).read())]' \
            "$case.args")
    fi
    run "$(basename "$case")" "${args[@]}" "$script"
done

# The recorded keyboard replayed under umockdev: the linux backend's paths. The
# test's own verdict counts here too, since a memcheck error changes its output.
if command -v umockdev-run >/dev/null; then
    code=0
    python3 tests/recorded/recorded_device_test.py "$host" "${memcheck[@]}" \
        --suppressions=tests/recorded/umockdev.supp --log-file="$logs/recorded.log" \
        >"$logs/recorded.out" 2>&1 </dev/null || code=$?
    if [ "$code" -ne 0 ]; then
        cat "$logs/recorded.out" >>"$logs/recorded.log"
    fi
    judge recorded "$code"
fi
exit $status
