#!/usr/bin/env bash
# Runs stages through scripts/stage.sh and checks what each leaves: the
# verdict, the log, and no process behind.
#
#   stage_test.sh PATH/TO/stage.sh
set -uo pipefail
logs=$(mktemp -d)
marker="stage-test-$$"
trap 'pkill -f "$marker" 2>/dev/null; rm -rf "$logs"' EXIT
failed=()
# shellcheck source=/dev/null
source "$1"
problems=0

expect() {
    local what=$1 got=$2 want=$3
    if [ "$got" != "$want" ]; then
        echo "FAIL: $what: got '$got', want '$want'"
        problems=$((problems + 1))
    fi
}

# A script that runs `sleep` under the marker's name, so that what it leaves can be found.
sleeper="$logs/$marker"
printf '#!/bin/sh\nexec sleep "$@"\n' >"$sleeper"
chmod +x "$sleeper"

stage passes 30 sh -c 'echo out; echo err >&2'
expect "a stage that passes" "$(verdict)" "PASSED: every stage"
expect "its log" "$(cat "$logs/passes.log")" $'out\nerr'

stage fails 30 sh -c 'exit 3'
expect "a stage that fails" "${failed[*]}" "fails"

# A hang, with a process of its own started in the background: the limit ends both.
failed=()
start=$SECONDS
stage hangs 2 sh -c "'$sleeper' 301 & echo started; '$sleeper' 302"
expect "a hung stage" "$(verdict)" "FAILED: hangs (timed out after 2 s)"
expect "its log" "$(cat "$logs/hangs.log")" "started"
expect "what it left running" "$(pgrep -f "$marker" | wc -l)" "0"
if [ $((SECONDS - start)) -ge 30 ]; then
    echo "FAIL: the hung stage took $((SECONDS - start)) s for a limit of 2 s"
    problems=$((problems + 1))
fi

# A process that leaves the group and keeps the output open does not hold the run.
failed=()
start=$SECONDS
stage escapes 60 sh -c "setsid '$sleeper' 120 & echo left"
expect "a stage whose child left its group" "${failed[*]}" ""
if [ $((SECONDS - start)) -ge 60 ]; then
    echo "FAIL: the stage waited for the process that left its group"
    problems=$((problems + 1))
fi
pkill -f "$marker"

# A part with a limit of its own names itself.
failed=()
stage parts 30 sh -c 'echo "-- target_a: timed out after 7 s"; exit 124'
expect "a part that timed out" "$(verdict)" "FAILED: parts (timed out after 7 s in target_a)"

# Limits from the environment, and stages left out.
failed=()
STAGE_LIMIT_SLOW_ONE=1 stage slow-one 30 "$sleeper" 303
expect "a limit from the environment" "${failed[*]}" "slow-one (timed out after 1 s)"
failed=()
STAGES="other" stage left-out 30 sh -c 'exit 1'
expect "a stage left out" "${failed[*]}" ""
expect "its log" "$(ls "$logs" | grep -c left-out)" "0"

# The stage's command may be interrupted: SIGINT is not ignored for it.
failed=()
stage interruptible 30 python3 -c \
    'import signal, sys; sys.exit(signal.getsignal(signal.SIGINT) == signal.SIG_IGN)'
expect "SIGINT in a stage's command" "${failed[*]}" ""

if [ "$problems" -ne 0 ]; then
    echo "$problems problems"
    exit 1
fi
echo "every stage check passed"
