/*
 * Serves the plain file system with one change in its directory reads: after a successful read, a
 * zero byte is stored directly behind the record. opendir is overridden to hand out the handle
 * that does this, while opening and reading the file stay with the base class.
 */
#include <vfs/dirent.h>
#include <vfs/single_vfs_dir_handle.h>

#include "plain_file_system.h"

namespace {

/* The fault: a directory read that ends the record with a NUL one byte past it. */
class Overrunning_dir_handle : public Vfs::Single_file_system::Single_vfs_dir_handle {
public:
    using Single_vfs_dir_handle::Single_vfs_dir_handle;

    Vfs::Read_result read(Orbeln::Byte_range_ptr const &dst, std::uint64_t &out_count) override {
        Vfs::Read_result const r = Single_vfs_dir_handle::read(dst, out_count);
        // Failed reads pass through unaltered, with nothing stored.
        if (r == Vfs::READ_OK)
            dst.start[sizeof(Vfs::Dirent)] = 0;
        return r;
    }
};

class Overrunning_file_system : public Plain_file_system {
public:
    using Plain_file_system::Plain_file_system;

    Vfs::Opendir_result opendir(char const *path, bool create, Vfs::Vfs_handle **out_handle,
                                Orbeln::Allocator &alloc) override {
        if (!_is_root_path(path))
            return Vfs::OPENDIR_ERR_NO_ENTRY;
        if (create)
            return Vfs::OPENDIR_ERR_NO_PERM;
        // An exhausted quota arrives as an exception from the allocation; the catches turn it into
        // the result code that callers of opendir check.
        try {
            *out_handle = new (alloc) Overrunning_dir_handle(
                *this, *this, alloc, Vfs::DATA_FILE, Vfs::Node_rwx{true, false, false}, _name);
        } catch (Orbeln::Out_of_ram const &) {
            return Vfs::OPENDIR_ERR_OUT_OF_RAM;
        } catch (Orbeln::Out_of_caps const &) {
            return Vfs::OPENDIR_ERR_OUT_OF_CAPS;
        }
        return Vfs::OPENDIR_OK;
    }

private:
    Orbeln::Filename const _name{"file"};
};

} // namespace

FAULTY_PLUGIN(Plain_factory<Overrunning_file_system>)
