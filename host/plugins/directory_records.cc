/*
 * Reads directories one record at a time through the VFS handle interface. read_records opens the
 * directory, calls read_record for rising positions and passes each entry to the callback.
 */
#include "plugins/directory_records.h"

#include <cstring>

#include "plugins/out_parameters.h"

Vfs::Read_result read_record(Vfs::File_system &fs, Vfs::Vfs_handle *handle, std::uint64_t index,
                             Vfs::Dirent &d, std::uint64_t &count) {
    char buffer[sizeof(Vfs::Dirent) + GUARD] = {};
    // Positions are byte offsets, so record 3 starts at three times the record size.
    handle->seek(index * sizeof(Vfs::Dirent));
    fs.queue_read(handle, sizeof(Vfs::Dirent));
    Vfs::Read_result const r = fs.complete_read(handle, {buffer, sizeof(Vfs::Dirent)}, count);
    std::memcpy(&d, buffer, sizeof d);
    return r;
}

Records_read read_records(Vfs::File_system &fs, char const *path, Orbeln::Allocator &alloc,
                          std::function<void(Vfs::Dirent const &)> const &entry) {
    Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
    Records_read r{fs.opendir(path, false, &handle, alloc), false, Vfs::READ_OK};
    r.handed = r.opened == Vfs::OPENDIR_OK && handle != UNTOUCHED_HANDLE;
    if (!r.handed)
        return r;
    // Closes the handle on every way out, including an exception from the callback.
    struct Closing {
        Vfs::File_system &fs;
        Vfs::Vfs_handle *handle;
        ~Closing() { fs.close(handle); }
    } const closing{fs, handle};
    for (unsigned i = 0; i < MAX_LISTED; ++i) {
        Vfs::Dirent d;
        std::uint64_t count = 0;
        r.read = read_record(fs, handle, i, d, count);
        // The end record stops the loop before the callback sees it.
        if (r.read != Vfs::READ_OK || d.type == Vfs::DIRENT_END)
            break;
        entry(d);
    }
    return r;
}
