#pragma once

#include <cerrno>
#include <exception>

#include <vfs/result_table.h>
#include <vfs/types.h>

/*
 * The errno a Linux program sees for each result of a VFS operation: 0 for
 * the operation's success value, the error a user expects for each refusal
 * (vfs/results.def gives both), and EIO for a value the interface does not
 * define.
 */
template <typename E>
requires requires(E r) {
    results_of(r);
}
int errno_of(E r) {
    Result_entry<E> const *const entry = result_entry(r);
    return entry ? entry->error : EIO;
}

/*
 * For an open or opendir that creates the node: NO_ENTRY says the file
 * system makes no node there, which a Linux program knows as EPERM.
 */
int create_errno_of(Vfs::Open_result r);
int create_errno_of(Vfs::Opendir_result r);
int create_errno_of(Vfs::Openlink_result r);

/*
 * The errno for an exception that left a plug-in operation: ENOMEM for an
 * exhausted RAM quota, EMFILE for an exhausted capability quota, EIO for
 * anything else.
 */
int errno_of(std::exception_ptr const &e);
