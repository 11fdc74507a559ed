#include <cstring>

#include <util/text.h>
#include <vfs/single_vfs_dir_handle.h>

namespace Vfs {

Read_result Single_file_system::Single_vfs_dir_handle::read(Orbeln::Byte_range_ptr const &dst,
                                                            std::uint64_t &out_count) {
    out_count = 0;
    if (dst.num_bytes < sizeof(Dirent))
        return READ_ERR_INVALID;

    Dirent entry{};
    entry.fileno = reinterpret_cast<std::uintptr_t>(this);
    if (seek() < sizeof(Dirent)) {
        entry.type = std::uint32_t(_node_type) <= 3 ? dirent_type_of(_node_type) : DIRENT_END;
        entry.rwx = _node_rwx;
        Orbeln::copy_bounded(entry.name, _filename.text(), sizeof(entry.name));
    }

    /* The padding byte at the end is not part of the record and stays as it was. */
    std::memcpy(dst.start, &entry, offsetof(Dirent, name) + sizeof(entry.name));
    out_count = sizeof(Dirent);
    return READ_OK;
}

} // namespace Vfs
