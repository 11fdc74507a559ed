#pragma once

#include <vfs/dirent.h>
#include <vfs/single_file_system.h>

namespace Vfs {

/*
 * The root directory handle of a single-file file system. Each read yields
 * one Dirent: the file's record at any seek position below 144, the end
 * record at every later one. It keeps no reading state and never moves its
 * seek position.
 *
 * It refers to the file system's Filename, not a copy, and must not outlive
 * the file system. It is freed by the file system's `close`.
 */
class Single_file_system::Single_vfs_dir_handle : public Single_vfs_handle {
public:
    Single_vfs_dir_handle(Directory_service &dir_service, File_io_service &io_service,
                          Orbeln::Allocator &allocator, Node_type node_type, Node_rwx node_rwx,
                          Orbeln::Filename const &filename)
        : Single_vfs_handle(dir_service, io_service, allocator), _node_type(node_type),
          _node_rwx(node_rwx), _filename(filename) {}

    /*
     * Writes one record (bytes 0 to 142) to the start of `dst` and sets
     * `out_count` to 144; READ_ERR_INVALID with `out_count` 0 and `dst`
     * untouched when `dst` is shorter than a record.
     */
    Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) override;

    /* A directory takes no writes: WRITE_ERR_INVALID, `out_count` untouched. */
    Write_result write(Orbeln::Const_byte_range_ptr const &, std::uint64_t &) override {
        return WRITE_ERR_INVALID;
    }

    bool read_ready() const override { return true; }
    bool write_ready() const override { return true; }

private:
    Node_type const _node_type;
    Node_rwx const _node_rwx;
    Orbeln::Filename const &_filename;
};

} // namespace Vfs
