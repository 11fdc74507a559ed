#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "check/check_tally.h"

/* What one check's child process may take. */
struct Check_limits {
    /* The longest one step of a check may take: a call into the plug-in and the work around it. */
    std::chrono::seconds time_limit;
    /* The RAM quota of the heap the plug-in allocates from, in bytes. */
    std::size_t ram_quota;
};

inline constexpr unsigned DEFAULT_TIME_LIMIT_S = 10;
inline constexpr unsigned DEFAULT_RAM_QUOTA_MIB = 64;

/*
 * Makes vfs-host the reaper of the processes its checks' children leave
 * behind, so that none outlives the check that made it. Called once, before
 * the first check.
 */
void adopt_orphans();

/* Thrown by run_in_child when SIGINT arrived: the child and all it left are ended by then. */
struct Check_interrupted {};

/*
 * Blocks SIGINT, which run_in_child's wait for its child takes instead: Ctrl-C
 * ends the check there. Called once, before the first check.
 */
void take_interrupts();

/*
 * Runs `check` in a child process of its own and returns its tally, as the
 * child said it. The child is the leader of a process group of its own,
 * ends with vfs-host, writes no core file, and its standard input, output
 * and error are /dev/null; it may start threads but no process (a seccomp
 * filter ends it when it tries). A step of the check that takes longer than
 * `limits.time_limit` ends it. Whatever ends the child before `check`
 * returns (an exit, a signal, the time limit, a fork) is one more failure,
 * of the case that ran then, with that case's reproduction. Afterwards
 * nothing the child started is left: its group and every process it left
 * behind are killed and reaped. Throws Load_error when `check` threw one, and
 * Check_interrupted when SIGINT came, after take_interrupts(), while it waited.
 */
Check_tally run_in_child(std::function<void(Check_tally &)> const &check,
                         Check_limits const &limits);
