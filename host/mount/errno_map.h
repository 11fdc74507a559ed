#pragma once

#include <exception>

#include <vfs/types.h>

/*
 * The errno a Linux program sees for each result of a VFS operation: 0 for
 * the operation's success value, the error a user expects for each refusal,
 * and EIO for a value the interface does not define. Unlink, rename, write
 * and ftruncate define no success value, so every answer of theirs is an
 * error.
 */
int errno_of(Vfs::Open_result r);
int errno_of(Vfs::Opendir_result r);
int errno_of(Vfs::Openlink_result r);

/*
 * For an open or opendir that creates the node: NO_ENTRY says the file
 * system makes no node there, which a Linux program knows as EPERM.
 */
int create_errno_of(Vfs::Open_result r);
int create_errno_of(Vfs::Opendir_result r);
int errno_of(Vfs::Stat_result r);
int errno_of(Vfs::Unlink_result r);
int errno_of(Vfs::Rename_result r);
int errno_of(Vfs::Read_result r);
int errno_of(Vfs::Write_result r);
int errno_of(Vfs::Sync_result r);
int errno_of(Vfs::Ftruncate_result r);

/*
 * The errno for an exception that left a plug-in operation: ENOMEM for an
 * exhausted RAM quota, EMFILE for an exhausted capability quota, EIO for
 * anything else.
 */
int errno_of(std::exception_ptr const &e);
