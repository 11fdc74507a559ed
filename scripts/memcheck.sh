#!/usr/bin/env bash
# Runs vfs-host's demo and every golden script under valgrind's memcheck: any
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

status=0
run() {
    local name=$1
    shift
    local code=0
    valgrind --quiet --error-exitcode=$valgrind_failed --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --log-file="$logs/$name.log" "$host" "$@" >/dev/null 2>&1 </dev/null || code=$?
    if [ "$code" -eq "$valgrind_failed" ] || [ -s "$logs/$name.log" ]; then
        echo "-- memcheck $name: FAILED"
        cat "$logs/$name.log"
        status=1
    else
        echo "-- memcheck $name: clean"
    fi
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
exit $status
