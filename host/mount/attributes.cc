/*
 * Translates VFS node types, flags and stat records into their Linux form; stat_of takes its mode
 * from mode_of.
 */
#include "mount/attributes.h"

mode_t mode_of(Vfs::Node_type type, Vfs::Node_rwx rwx) {
    if (type == Vfs::DIRECTORY)
        return S_IFDIR | 0555 | (rwx.writeable ? 0222 : 0);
    // A readable, executable file without the write flag gets 0444 | 0111 = 0555.
    return S_IFREG | (rwx.readable ? 0444 : 0) | (rwx.writeable ? 0222 : 0) |
           (rwx.executable ? 0111 : 0);
}

struct stat stat_of(Vfs::Directory_service::Stat const &s) {
    struct stat st {};
    st.st_mode = mode_of(s.node_type, s.rwx);
    st.st_nlink = s.node_type == Vfs::DIRECTORY ? 2 : 1;
    st.st_size = static_cast<off_t>(s.size);
    st.st_mtim.tv_sec = static_cast<time_t>(s.modification_time.value);
    st.st_atim = st.st_mtim;
    st.st_ctim = st.st_mtim;
    return st;
}
