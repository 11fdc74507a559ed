#pragma once

#include <cstdint>

#include <orbeln/byte_range.h>
#include <orbeln/interface.h>
#include <vfs/types.h>
#include <vfs/vfs_handle.h>

namespace Vfs {

/*
 * The I/O side of a file system: operations on handles that it created. The
 * order below is the order in the virtual table. Operations that take a
 * handle pointer accept null and answer it with a fixed result; out counts
 * are written only on success paths the implementation documents. Buffers
 * belong to the caller.
 */
class File_io_service : public Orbeln::Interface {
public:
    virtual Write_result write(Vfs_handle *handle, Orbeln::Const_byte_range_ptr const &src,
                               std::uint64_t &out_count) = 0;

    /* The default answers true: a read may be completed at once. */
    virtual bool queue_read(Vfs_handle *, std::uint64_t) { return true; }

    virtual Read_result complete_read(Vfs_handle *handle, Orbeln::Byte_range_ptr const &dst,
                                      std::uint64_t &out_count) = 0;

    virtual bool read_ready(Vfs_handle const &handle) const = 0;

    virtual bool write_ready(Vfs_handle const &handle) const = 0;

    virtual bool notify_read_ready(Vfs_handle *handle) = 0;

    virtual Ftruncate_result ftruncate(Vfs_handle *handle, std::uint64_t length) = 0;

    /* The default answers true: a sync may be completed at once. */
    virtual bool queue_sync(Vfs_handle *) { return true; }

    virtual Sync_result complete_sync(Vfs_handle *handle) = 0;

    /* The default answers true and stores nothing. */
    virtual bool update_modification_timestamp(Vfs_handle *, Timestamp) { return true; }
};

} // namespace Vfs
