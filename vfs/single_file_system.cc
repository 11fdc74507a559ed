#include <cstring>

#include <orbeln/exception.h>
#include <vfs/own_handle.h>
#include <vfs/single_vfs_dir_handle.h>

namespace Vfs {

/* "" or exactly "/": what `compare_bounded` of the path and "/" finds, told by two characters. */
bool Single_file_system::_is_root_path(char const *path) const {
    /* The second character exists once the first is not the end; both tests in one. */
    return path[0] == 0 || ((path[0] == '/') & (path[1] == 0));
}

/*
 * The path has a first character, and equals the name from its second
 * character on: what `compare_bounded` of path + 1 and the name without a
 * limit finds, which also makes the path one character longer than the name.
 * The C library's comparison reads both texts a word or more per step and
 * stops at the first NUL or difference.
 */
bool Single_file_system::_is_file_path(char const *path) const {
    return path[0] != 0 && std::strcmp(path + 1, _filename.text()) == 0;
}

Orbeln::Capability<Orbeln::Dataspace> Single_file_system::dataspace(char const *) {
    return {};
}

void Single_file_system::release(char const *, Orbeln::Capability<Orbeln::Dataspace>) {}

Opendir_result Single_file_system::opendir(char const *path, bool create, Vfs_handle **out_handle,
                                           Orbeln::Allocator &alloc) {
    if (!_is_root_path(path))
        return OPENDIR_ERR_NO_ENTRY;
    if (create)
        return OPENDIR_ERR_NO_PERM;
    try {
        *out_handle = new (alloc)
            Single_vfs_dir_handle(*this, *this, alloc, _node_type, _node_rwx, _filename);
    } catch (Orbeln::Out_of_ram const &) {
        return OPENDIR_ERR_OUT_OF_RAM;
    } catch (Orbeln::Out_of_caps const &) {
        return OPENDIR_ERR_OUT_OF_CAPS;
    }
    return OPENDIR_OK;
}

void Single_file_system::close(Vfs_handle *handle) {
    close_own_handle(*this, handle);
}

Stat_result Single_file_system::stat(char const *path, Stat &out) {
    out = Stat{};
    out.device = reinterpret_cast<std::uintptr_t>(static_cast<File_system const *>(this));
    if (_is_root_path(path))
        return STAT_OK;
    if (!_is_file_path(path))
        return STAT_ERR_NO_ENTRY;
    out.node_type = _node_type;
    out.rwx = _node_rwx;
    out.inode = 1;
    return STAT_OK;
}

Unlink_result Single_file_system::unlink(char const *path) {
    return _is_file_path(path) ? UNLINK_ERR_NO_PERM : UNLINK_ERR_NO_ENTRY;
}

Rename_result Single_file_system::rename(char const *from, char const *to) {
    if (_is_file_path(from) || _is_file_path(to))
        return RENAME_ERR_NO_PERM;
    return RENAME_ERR_NO_ENTRY;
}

std::uint64_t Single_file_system::num_dirent(char const *path) {
    return _is_root_path(path) ? 1 : 0;
}

bool Single_file_system::directory(char const *path) {
    return _is_root_path(path);
}

char const *Single_file_system::leaf_path(char const *path) {
    return _is_file_path(path) ? path : nullptr;
}

Read_result Single_file_system::complete_read(Vfs_handle *handle, Orbeln::Byte_range_ptr const &dst,
                                              std::uint64_t &out_count) {
    if (!handle)
        return READ_ERR_INVALID;
    return static_cast<Single_vfs_handle *>(handle)->read(dst, out_count);
}

Write_result Single_file_system::write(Vfs_handle *handle, Orbeln::Const_byte_range_ptr const &src,
                                       std::uint64_t &out_count) {
    if (!handle)
        return WRITE_ERR_INVALID;
    return static_cast<Single_vfs_handle *>(handle)->write(src, out_count);
}

bool Single_file_system::read_ready(Vfs_handle const &handle) const {
    return static_cast<Single_vfs_handle const &>(handle).read_ready();
}

bool Single_file_system::write_ready(Vfs_handle const &handle) const {
    return static_cast<Single_vfs_handle const &>(handle).write_ready();
}

bool Single_file_system::notify_read_ready(Vfs_handle *handle) {
    if (!handle)
        return false;
    return static_cast<Single_vfs_handle *>(handle)->notify_read_ready();
}

Ftruncate_result Single_file_system::ftruncate(Vfs_handle *, std::uint64_t) {
    return FTRUNCATE_ERR_NO_PERM;
}

Sync_result Single_file_system::complete_sync(Vfs_handle *handle) {
    if (!handle)
        return SYNC_ERR_INVALID;
    return static_cast<Single_vfs_handle *>(handle)->sync();
}

} // namespace Vfs
