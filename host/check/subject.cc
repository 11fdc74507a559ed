#include "check/subject.h"

#include <cstring>

#include <hosted/capabilities.h>

Footprint Subject::footprint_now() {
    return {_env.heap().bytes_outstanding(), _env.heap().blocks_outstanding(),
            _env.entrypoint().managed(), Hosted::live_capabilities()};
}

Listing list_directory(Vfs::File_system &fs, char const *path, Orbeln::Allocator &alloc) {
    Listing l;
    Vfs::Vfs_handle *handle = UNTOUCHED_HANDLE;
    l.opened = fs.opendir(path, false, &handle, alloc);
    if (l.opened != Vfs::OPENDIR_OK || handle == UNTOUCHED_HANDLE)
        return l;
    struct Closing {
        Vfs::File_system &fs;
        Vfs::Vfs_handle *handle;
        ~Closing() { fs.close(handle); }
    } const closing{fs, handle};
    char buffer[sizeof(Vfs::Dirent) + GUARD];
    for (unsigned i = 0; i < MAX_ENTRIES; ++i) {
        std::uint64_t count = 0;
        handle->seek(std::uint64_t(i) * sizeof(Vfs::Dirent));
        l.read = fs.complete_read(handle, {buffer, sizeof(Vfs::Dirent)}, count);
        Vfs::Dirent d;
        std::memcpy(&d, buffer, sizeof d);
        if (l.read != Vfs::READ_OK || d.type == Vfs::DIRENT_END)
            break;
        l.entries.push_back(d);
    }
    return l;
}
