/*
 * Serves a file whose text is never stored: each read formats it anew from the count in the file
 * system. `open` matches the path and builds a handle in the caller's allocator; the handle keeps
 * a reference to the file system, which must therefore outlive it. Since handles share the count,
 * a read from the start on one changes the text another continues.
 */
#include "counter_file_system.h"

#include <cstdio>
#include <cstring>
#include <new>

/* The handle of the opened file: it reads the count, refuses writes and is always read-ready. */
class Counter_file_system::Counter_handle final
    : public Vfs::Single_file_system::Single_vfs_handle {
public:
    Counter_handle(Counter_file_system &fs, Orbeln::Allocator &alloc)
        : Single_vfs_handle(fs, fs, alloc), _fs(fs) {}

    /* Single_vfs_handle */
    Vfs::Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) override {
        if (seek() == 0)
            _fs._reads++;
        // The largest 64-bit count has 20 digits, so with line end and NUL it needs 22 bytes and
        // is never cut.
        char text[24];
        int const length =
            std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(_fs._reads));
        std::uint64_t const size = static_cast<std::uint64_t>(length);
        // Clamping keeps `size - from` from wrapping: for "7\n" a seek of 5 gives from 2, count 0,
        // and still READ_OK.
        std::uint64_t const from = seek() < size ? seek() : size;
        std::uint64_t const count = size - from < dst.num_bytes ? size - from : dst.num_bytes;
        std::memcpy(dst.start, text + from, count);
        out_count = count;
        return Vfs::READ_OK;
    }

    Vfs::Write_result write(Orbeln::Const_byte_range_ptr const &, std::uint64_t &) override {
        return Vfs::WRITE_ERR_UNSUPPORTED;
    }

    bool read_ready() const override { return true; }
    bool write_ready() const override { return false; }

private:
    Counter_file_system &_fs;
};

Counter_file_system::Counter_file_system(Orbeln::Filename const &filename)
    : Single_file_system(Vfs::DATA_FILE, Vfs::Node_rwx{true, false, false}, filename) {}

Vfs::Open_result Counter_file_system::open(char const *path, std::uint32_t,
                                           Vfs::Vfs_handle **out_handle, Orbeln::Allocator &alloc) {
    // On a mismatch `*out_handle` is left untouched.
    if (!_is_file_path(path))
        return Vfs::OPEN_ERR_NO_ENTRY;
    /* An exhausted quota passes on as Orbeln::Out_of_ram; nothing else can fail. */
    *out_handle = new (alloc) Counter_handle(*this, alloc);
    return Vfs::OPEN_OK;
}
