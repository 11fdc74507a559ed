#include "plugins/directory_records.h"

#include <cstring>

#include "plugins/out_parameters.h"

Vfs::Read_result read_record(Vfs::File_system &fs, Vfs::Vfs_handle *handle, std::uint64_t index,
                             Vfs::Dirent &d, std::uint64_t &count) {
    char buffer[sizeof(Vfs::Dirent) + GUARD] = {};
    handle->seek(index * sizeof(Vfs::Dirent));
    fs.queue_read(handle, sizeof(Vfs::Dirent));
    Vfs::Read_result const r = fs.complete_read(handle, {buffer, sizeof(Vfs::Dirent)}, count);
    std::memcpy(&d, buffer, sizeof d);
    return r;
}
