#pragma once

#include <cerrno>
#include <exception>
#include <type_traits>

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
 * For an open, opendir or openlink that creates the node: NO_ENTRY, the
 * value 0 of each of the three, says the file system makes no node there,
 * which a Linux program knows as EPERM.
 */
template <typename E>
requires(std::is_same_v<E, Vfs::Open_result> || std::is_same_v<E, Vfs::Opendir_result> ||
         std::is_same_v<E, Vfs::Openlink_result>) int create_errno_of(E r) {
    return static_cast<unsigned>(r) == 0 ? EPERM : errno_of(r);
}

/*
 * The errno for an exception that left a plug-in operation: ENOMEM for an
 * exhausted RAM quota, EMFILE for an exhausted capability quota, EIO for
 * anything else.
 */
int errno_of(std::exception_ptr const &e);
