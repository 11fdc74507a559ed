#include <cstddef>
#include <cstdint>
#include <cstring>

#include <util/text.h>
#include <vfs/single_vfs_dir_handle.h>

namespace Vfs {

Read_result Single_file_system::Single_vfs_dir_handle::read(Orbeln::Byte_range_ptr const &dst,
                                                            std::uint64_t &out_count) {
    out_count = 0;
    if (dst.num_bytes < sizeof(Dirent))
        return READ_ERR_INVALID;

    /*
     * The record is written in place, field by field, the name's field
     * cleared before the name goes in: built elsewhere and copied, its
     * narrow fields would be read back in wide pieces before they are stored.
     * The padding byte at the end is not part of the record and stays as it
     * was.
     */
    char *const record = dst.start;
    std::uint64_t const fileno = reinterpret_cast<std::uintptr_t>(this);
    Dirent_type type = DIRENT_END;
    Node_rwx rwx{};
    std::memset(record + offsetof(Dirent, name), 0, sizeof(Dirent::name));
    if (seek() < sizeof(Dirent)) {
        type = std::uint32_t(_node_type) <= 3 ? dirent_type_of(_node_type) : DIRENT_END;
        rwx = _node_rwx;
        Orbeln::copy_bounded(record + offsetof(Dirent, name), _filename.text(),
                             sizeof(Dirent::name));
    }
    std::memcpy(record + offsetof(Dirent, fileno), &fileno, sizeof(fileno));
    std::memcpy(record + offsetof(Dirent, type), &type, sizeof(type));
    std::memcpy(record + offsetof(Dirent, rwx), &rwx, sizeof(rwx));
    out_count = sizeof(Dirent);
    return READ_OK;
}

} // namespace Vfs
