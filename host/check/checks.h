#pragma once

#include <span>

#include "check/check_tally.h"
#include "check/subject.h"

/* One check of `vfs-host check`: its name (for --only), what it tries, and the check. */
struct Check {
    char const *name;
    char const *summary;
    void (*run)(Subject &subject, Check_tally &tally);
};

/* The checks, in the order they run. */
std::span<Check const> checks();

/*
 * The interface's answers over generated paths agree with each other and
 * with the directory listings, are values of their enumerations, leave the
 * out-parameters of refusals untouched, and directory records are read
 * whole, in the record's size, with nothing written past them.
 */
void check_consistency(Subject &subject, Check_tally &tally);

/* Every file the listings show, opened in each mode, each handle operation, then close. */
void check_handles(Subject &subject, Check_tally &tally);

/*
 * Writes: on each writable file a write read back and a truncation stat
 * shows; in each folder a file created, renamed and removed, and a folder
 * made and removed, which stat follows. Refusals are fine.
 */
void check_writes(Subject &subject, Check_tally &tally);

/* Every allocation of creating, listing, opening and closing failing in a run of its own. */
void check_fault_sweep(Subject &subject, Check_tally &tally);
