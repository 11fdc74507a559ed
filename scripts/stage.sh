# Runs the stages of a long script, each under a time limit of its own. Sourced
# by scripts/test.sh; a stage's command runs in a process group of its own, so
# that a limit that passes ends it together with everything it started.
#
#   stage NAME LIMIT_SECONDS COMMAND...
#
# shows the command's output and keeps it in $logs/NAME.log ($logs is the
# caller's), and adds "NAME" (or "NAME (timed out after N s)") to the array
# `failed` when it fails; a failure is counted, not fatal. A stage's limit can
# be changed with STAGE_LIMIT_NAME (NAME in capitals, '-' as '_'). A command
# with limits of its own for its parts exits 124 when one passed, after a
# line "PART: timed out after N s"; the stage names the part.
#
# STAGES, when set, names the stages to run (space-separated); the others
# are left out.

# wanted NAME: whether STAGES leaves the stage in.
wanted() {
    [ -z "${STAGES:-}" ] || [[ " $STAGES " == *" $1 "* ]]
}

stage() {
    local name=$1 limit=$2
    shift 2
    wanted "$name" || return 0
    local override
    override="STAGE_LIMIT_$(printf '%s' "$name" | tr 'a-z-' 'A-Z_')"
    limit=${!override:-$limit}
    echo
    echo "== $name (time limit ${limit} s)"
    local log="$logs/$name.log" status=0 end=$((SECONDS + limit))
    : >"$log"
    # timeout leads a process group of its own and signals the whole group:
    # SIGTERM at the limit, SIGKILL 30 s later for what ignored it. The output
    # goes to the log and is followed from there, so that a process that
    # escapes the group cannot hold a pipe open and stall the run. Job control
    # (set -m) keeps the shell from ignoring SIGINT in the background command,
    # which its tests would inherit.
    set -m
    timeout --kill-after=30 "$limit" "$@" >"$log" 2>&1 </dev/null &
    _stage_pid=$!
    set +m
    tail -n +1 -f --pid="$_stage_pid" "$log"
    wait "$_stage_pid" || status=$?
    _stage_pid=
    # timeout's own statuses: 124 after SIGTERM, 137 after the SIGKILL.
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
        local reason="timed out after ${limit} s" part
        part=$(sed -nE 's/^(-- )?([^ ]+): timed out after ([0-9]+ s)$/timed out after \3 in \2/p' "$log" |
            tail -n 1)
        if [ "$SECONDS" -lt "$end" ] && [ -n "$part" ]; then
            reason=$part
        fi
        echo "== $name: $reason"
        failed+=("$name ($reason)")
    elif [ "$status" -ne 0 ]; then
        failed+=("$name")
    fi
    return 0
}

# An interrupt of the script ends the running stage's group too: a stage runs
# in the background, where a non-interactive shell ignores SIGINT for it.
_stage_pid=
_stage_interrupted() {
    if [ -n "$_stage_pid" ]; then
        kill -TERM "$_stage_pid" 2>/dev/null || true
        wait "$_stage_pid" 2>/dev/null || true
    fi
    exit 130
}
trap _stage_interrupted INT TERM

# The verdict over the stages run: "PASSED: every stage", or "FAILED: " and
# the failed stages, comma-separated; the status is 1 when one failed.
verdict() {
    if [ ${#failed[@]} -eq 0 ]; then
        echo "PASSED: every stage"
        return 0
    fi
    local joined
    joined=$(printf '%s, ' "${failed[@]}")
    echo "FAILED: ${joined%, }"
    return 1
}
