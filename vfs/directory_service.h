#pragma once

#include <cstdint>

#include <orbeln/allocator.h>
#include <orbeln/capability.h>
#include <orbeln/interface.h>
#include <vfs/types.h>
#include <vfs/vfs_handle.h>

namespace Vfs {

/*
 * The namespace side of a file system, as the host calls it. The order of the
 * operations below is their order in the virtual table and part of the
 * binary interface.
 *
 * Paths are NUL-terminated and never null. An operation that creates a handle
 * writes its out-handle argument only when it returns its success value. The
 * handle belongs to the host until it passes it back to `close`. Refusals are
 * result values; only exhausted quotas (Orbeln::Out_of_ram/Out_of_caps) and
 * the misuse of `close` with a watch handle throw.
 */
class Directory_service : public Orbeln::Interface {
public:
    /* What `stat` reports of a node. A cleared record (all zero) is a DIRECTORY with no flag. */
    struct Stat {
        std::uint64_t size;
        Node_type node_type;
        Node_rwx rwx;
        std::uint64_t inode;
        /* Identity of the answering file system: the address of its object. */
        std::uint64_t device;
        Timestamp modification_time;
    };

    virtual Orbeln::Capability<Orbeln::Dataspace> dataspace(char const *path) = 0;

    virtual void release(char const *path, Orbeln::Capability<Orbeln::Dataspace> ds) = 0;

    virtual Open_result open(char const *path, std::uint32_t mode, Vfs_handle **out_handle,
                             Orbeln::Allocator &alloc) = 0;

    virtual Opendir_result opendir(char const *path, bool create, Vfs_handle **out_handle,
                                   Orbeln::Allocator &alloc) = 0;

    /* The default answers OPENLINK_ERR_NO_PERM: the file system holds no links. */
    virtual Openlink_result openlink(char const *, bool, Vfs_handle **, Orbeln::Allocator &) {
        return OPENLINK_ERR_NO_PERM;
    }

    /* Destroys a handle this file system created and frees it through its allocator. */
    virtual void close(Vfs_handle *handle) = 0;

    /*
     * The default creates no watch handle: WATCH_ERR_NOT_WATCHABLE when
     * `leaf_path` finds a leaf at `path`, WATCH_ERR_NO_ENTRY otherwise. The
     * out handle and the allocator are not touched.
     */
    virtual Watch_result watch(char const *path, Vfs_watch_handle **, Orbeln::Allocator &) {
        return leaf_path(path) ? WATCH_ERR_NOT_WATCHABLE : WATCH_ERR_NO_ENTRY;
    }

    /*
     * The default reports a misuse: no watch handle was ever created here.
     * It logs "watch handle closed at invalid file-system" at level ERROR and
     * throws the int -1, which nothing in this system catches.
     */
    virtual void close(Vfs_watch_handle *handle);

    virtual Stat_result stat(char const *path, Stat &out) = 0;

    virtual Unlink_result unlink(char const *path) = 0;

    virtual Rename_result rename(char const *from, char const *to) = 0;

    /* Entries of the directory at `path`. */
    virtual std::uint64_t num_dirent(char const *path) = 0;

    /* Whether `path` names a directory. */
    virtual bool directory(char const *path) = 0;

    /* The path of the leaf node that `path` names here, or null when it names none. */
    virtual char const *leaf_path(char const *path) = 0;
};

} // namespace Vfs
