#include "plugins/directory_records.h"

#include <cstring>

namespace {

/* Bytes behind the record that a file system may write by mistake without harm. */
constexpr std::size_t GUARD = 64;

} // namespace

Vfs::Read_result read_record(Vfs::File_system &fs, Vfs::Vfs_handle *handle, std::uint64_t index,
                             Vfs::Dirent &d, std::uint64_t &count) {
    char buffer[sizeof(Vfs::Dirent) + GUARD] = {};
    handle->seek(index * sizeof(Vfs::Dirent));
    fs.queue_read(handle, sizeof(Vfs::Dirent));
    Vfs::Read_result const r = fs.complete_read(handle, {buffer, sizeof(Vfs::Dirent)}, count);
    std::memcpy(&d, buffer, sizeof d);
    return r;
}
