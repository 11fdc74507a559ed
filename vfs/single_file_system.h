#pragma once

#include <cstdint>

#include <util/string.h>
#include <vfs/file_system.h>

namespace Vfs {

/*
 * Base of a file system that holds exactly one file, directly in its root
 * directory, under a fixed name. It answers every namespace question from two
 * path rules, refuses removal, renaming and truncation, closes the handles it
 * created through the allocators recorded in them, and passes each I/O
 * operation on a handle to the handle's own operations.
 *
 * A concrete file system supplies `open`, creating a handle derived from
 * Single_vfs_handle, and `type`. It keeps no record of its handles; each
 * handle must be closed before the file system goes away. Nothing here
 * allocates except `opendir`, from the allocator it is given.
 */
class Single_file_system : public File_system {
public:
    /*
     * Base of the handles of a single-file file system. The file system's
     * I/O operations call these; every handle class implements `read`,
     * `write`, `read_ready` and `write_ready` itself.
     */
    class Single_vfs_handle : public Vfs_handle {
    public:
        Single_vfs_handle(Directory_service &dir_service, File_io_service &io_service,
                          Orbeln::Allocator &allocator)
            : Vfs_handle(dir_service, io_service, allocator, 0) {}

        virtual Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) = 0;

        virtual Write_result write(Orbeln::Const_byte_range_ptr const &src,
                                   std::uint64_t &out_count) = 0;

        /* The default answers SYNC_OK: there is nothing to write back. */
        virtual Sync_result sync() { return SYNC_OK; }

        virtual bool read_ready() const = 0;

        virtual bool write_ready() const = 0;

        /* The default answers true. */
        virtual bool notify_read_ready() { return true; }
    };

    /* The handle of the root directory, created by `opendir`. */
    class Single_vfs_dir_handle;

    Single_file_system(Node_type node_type, Node_rwx node_rwx, Orbeln::Filename const &filename)
        : _node_type(node_type), _node_rwx(node_rwx), _filename(filename) {}

    /* Directory_service */
    Orbeln::Capability<Orbeln::Dataspace> dataspace(char const *path) override;
    void release(char const *path, Orbeln::Capability<Orbeln::Dataspace> ds) override;
    Opendir_result opendir(char const *path, bool create, Vfs_handle **out_handle,
                           Orbeln::Allocator &alloc) override;
    void close(Vfs_handle *handle) override;
    using Directory_service::close;
    Stat_result stat(char const *path, Stat &out) override;
    Unlink_result unlink(char const *path) override;
    Rename_result rename(char const *from, char const *to) override;
    std::uint64_t num_dirent(char const *path) override;
    bool directory(char const *path) override;
    char const *leaf_path(char const *path) override;

    /* File_io_service: each forwards to the handle, null handles get a fixed answer */
    Read_result complete_read(Vfs_handle *handle, Orbeln::Byte_range_ptr const &dst,
                              std::uint64_t &out_count) override;
    Write_result write(Vfs_handle *handle, Orbeln::Const_byte_range_ptr const &src,
                       std::uint64_t &out_count) override;
    bool read_ready(Vfs_handle const &handle) const override;
    bool write_ready(Vfs_handle const &handle) const override;
    bool notify_read_ready(Vfs_handle *handle) override;
    Ftruncate_result ftruncate(Vfs_handle *handle, std::uint64_t length) override;
    Sync_result complete_sync(Vfs_handle *handle) override;

protected:
    /* The root: "" or exactly "/". */
    bool _is_root_path(char const *path) const;

    /*
     * The file: a path one character longer than the name whose characters
     * from the second on equal the name. The first character is not examined,
     * and with an empty name every one-character path names the file.
     */
    bool _is_file_path(char const *path) const;

private:
    Node_type const _node_type;
    Node_rwx const _node_rwx;
    Orbeln::Filename const _filename;
};

} // namespace Vfs
