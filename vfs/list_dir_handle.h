#pragma once

#include <cstdint>

#include <vfs/dirent.h>
#include <vfs/node_file_system.h>

namespace Vfs {

/* One entry of a directory as a file system lists it. `name` is the file system's, not copied. */
struct Dir_entry {
    char const *name;
    Node_type type;
    Node_rwx rwx;
};

/*
 * Writes one whole record, all 144 bytes, at `dst`: the entry's (its name
 * cut to 127 characters, a NUL, zero bytes to the end of the field), or the
 * end record when `entry` is null. `fileno` is the record's identity. The
 * padding byte is zero. Allocates nothing.
 */
void write_dirent(char *dst, std::uint64_t fileno, Dir_entry const *entry);

/* What a List_dir_handle reads: the entries of one directory, as the file system has them now. */
class Dir_list {
public:
    /*
     * Entry `index` of the directory, counting from 0, into `out`; false
     * past the last. `out.name` must stay valid until the read that asked
     * returns.
     */
    virtual bool entry(std::uint64_t index, Dir_entry &out) const = 0;

protected:
    ~Dir_list() = default;
};

/*
 * The handle of an open directory of a Node_file_system. Each read at seek
 * position P yields the record of entry P / 144 of `list`, written whole,
 * or the end record past the last entry; a destination shorter than a record
 * is READ_ERR_INVALID, count 0, untouched. It keeps no reading state, never
 * moves its seek position and takes no writes (WRITE_ERR_INVALID).
 *
 * Ownership: `list` is the file system's (or the directory's) and must
 * outlive the handle; the handle is freed by the file system's `close`.
 */
class List_dir_handle : public Node_file_system::Node_handle {
public:
    List_dir_handle(Node_file_system &fs, Orbeln::Allocator &allocator, Dir_list const &list)
        : Node_handle(fs, allocator), _list(list) {}

    /* Node_handle */
    Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) override;
    Write_result write(Orbeln::Const_byte_range_ptr const &, std::uint64_t &) override {
        return WRITE_ERR_INVALID;
    }
    bool read_ready() const override { return true; }
    bool write_ready() const override { return true; }

private:
    Dir_list const &_list;
};

} // namespace Vfs
