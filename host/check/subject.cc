#include "check/subject.h"

#include <hosted/capabilities.h>

#include "plugins/directory_records.h"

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
    for (unsigned i = 0; i < MAX_ENTRIES; ++i) {
        Vfs::Dirent d;
        std::uint64_t count = 0;
        l.read = read_record(fs, handle, i, d, count);
        if (l.read != Vfs::READ_OK || d.type == Vfs::DIRENT_END)
            break;
        l.entries.push_back(d);
    }
    return l;
}
