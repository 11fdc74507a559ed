/*
 * Takes the counts that make up a footprint and gathers a directory's entries alongside its read
 * result.
 */
#include "check/subject.h"

#include <hosted/capabilities.h>

Footprint Subject::footprint_now() {
    return {_env.heap().bytes_outstanding(), _env.heap().blocks_outstanding(),
            _env.entrypoint().managed(), Hosted::live_capabilities()};
}

Listing list_directory(Vfs::File_system &fs, char const *path, Orbeln::Allocator &alloc) {
    Listing l;
    // Assigns only the base part, so entries the callback has already pushed stay.
    static_cast<Records_read &>(l) =
        read_records(fs, path, alloc, [&l](Vfs::Dirent const &d) { l.entries.push_back(d); });
    return l;
}
