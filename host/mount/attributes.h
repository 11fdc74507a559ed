#pragma once

#include <sys/stat.h>

#include <vfs/directory_service.h>

/*
 * The Linux mode of a VFS node. A DIRECTORY is S_IFDIR and always readable
 * and searchable by everyone (0555): the VFS lists a directory through
 * `opendir`, whatever its flags, and the root of a single-file file system
 * carries none. It is writeable (0222) when its flags say so. Every other
 * node type is S_IFREG with one permission bit per flag for user, group and
 * other: readable 0444, writeable 0222, executable 0111.
 */
mode_t mode_of(Vfs::Node_type type, Vfs::Node_rwx rwx);

/*
 * The attributes of a node from its VFS stat record: mode, one link (two for
 * a directory), size, and the modification time in seconds since the epoch
 * (also given as access and change time).
 * Inode, owner and group are the caller's.
 */
struct stat stat_of(Vfs::Directory_service::Stat const &s);
