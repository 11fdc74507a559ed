#include <cstddef>
#include <cstring>

#include <util/text.h>
#include <vfs/list_dir_handle.h>

namespace Vfs {

void write_dirent(char *dst, std::uint64_t fileno, Dir_entry const *entry) {
    /* Field by field, in place: the name's field cleared, then the name cut into it. */
    Dirent_type type = DIRENT_END;
    Node_rwx rwx{};
    std::memset(dst + offsetof(Dirent, name), 0, sizeof(Dirent) - offsetof(Dirent, name));
    if (entry) {
        type = std::uint32_t(entry->type) <= 3 ? dirent_type_of(entry->type) : DIRENT_END;
        rwx = entry->rwx;
        Orbeln::copy_bounded(dst + offsetof(Dirent, name), entry->name ? entry->name : "",
                             sizeof(Dirent::name));
    }
    std::memcpy(dst + offsetof(Dirent, fileno), &fileno, sizeof(fileno));
    std::memcpy(dst + offsetof(Dirent, type), &type, sizeof(type));
    std::memcpy(dst + offsetof(Dirent, rwx), &rwx, sizeof(rwx));
}

Read_result List_dir_handle::read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) {
    out_count = 0;
    if (dst.num_bytes < sizeof(Dirent))
        return READ_ERR_INVALID;
    Dir_entry entry{};
    bool const listed = _list.entry(seek() / sizeof(Dirent), entry);
    write_dirent(dst.start, reinterpret_cast<std::uintptr_t>(this), listed ? &entry : nullptr);
    out_count = sizeof(Dirent);
    return READ_OK;
}

} // namespace Vfs
