#pragma once

#include <cstdint>

#include <vfs/file_system.h>

namespace Vfs {

/*
 * Base of a file system of several nodes: it closes the handles it created
 * through the allocators recorded in them, and passes each I/O operation on
 * a handle to the handle's own operations, so that a file system's files
 * and directories each answer with a handle class of their own. A null
 * handle gets the fixed answers of the interface.
 *
 * A concrete file system supplies the namespace operations (open, opendir,
 * stat, unlink, rename, num_dirent, directory, leaf_path, dataspace,
 * release) and `type`; every handle it gives out derives from Node_handle.
 * It keeps no record of its handles: each must be closed before the file
 * system goes away. Nothing here allocates.
 */
class Node_file_system : public File_system {
public:
    /*
     * Base of the handles of a Node_file_system. The file system's I/O
     * operations call these; a handle class implements `read`, `write`,
     * `read_ready` and `write_ready` and keeps the other defaults where they
     * fit.
     */
    class Node_handle : public Vfs_handle {
    public:
        Node_handle(Node_file_system &fs, Orbeln::Allocator &allocator)
            : Vfs_handle(fs, fs, allocator, 0) {}

        virtual Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) = 0;

        virtual Write_result write(Orbeln::Const_byte_range_ptr const &src,
                                   std::uint64_t &out_count) = 0;

        virtual bool read_ready() const = 0;

        virtual bool write_ready() const = 0;

        /* The default answers true. */
        virtual bool notify_read_ready() { return true; }

        /* The default answers FTRUNCATE_ERR_NO_PERM: the length is fixed. */
        virtual Ftruncate_result ftruncate(std::uint64_t) { return FTRUNCATE_ERR_NO_PERM; }

        /* The default answers SYNC_OK: there is nothing to write back. */
        virtual Sync_result sync() { return SYNC_OK; }

        /* The default answers true and stores nothing. */
        virtual bool update_modification_timestamp(Timestamp) { return true; }
    };

    /* Directory_service */
    void close(Vfs_handle *handle) override;
    using Directory_service::close;

    /* File_io_service: each forwards to the handle; null handles get the fixed answers */
    Write_result write(Vfs_handle *handle, Orbeln::Const_byte_range_ptr const &src,
                       std::uint64_t &out_count) override;
    Read_result complete_read(Vfs_handle *handle, Orbeln::Byte_range_ptr const &dst,
                              std::uint64_t &out_count) override;
    bool read_ready(Vfs_handle const &handle) const override;
    bool write_ready(Vfs_handle const &handle) const override;
    bool notify_read_ready(Vfs_handle *handle) override;
    Ftruncate_result ftruncate(Vfs_handle *handle, std::uint64_t length) override;
    Sync_result complete_sync(Vfs_handle *handle) override;
    bool update_modification_timestamp(Vfs_handle *handle, Timestamp time) override;
};

} // namespace Vfs
