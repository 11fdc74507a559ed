#include "plain_file_system.h"

namespace {

/* The fault: opendir of the root and open of the file answer success but hand out no handle. */
class Handless_file_system : public Plain_file_system {
public:
    using Plain_file_system::Plain_file_system;

    Vfs::Opendir_result opendir(char const *path, bool create, Vfs::Vfs_handle **,
                                Orbeln::Allocator &alloc) override {
        Vfs::Vfs_handle *handle = nullptr;
        Vfs::Opendir_result const r = Plain_file_system::opendir(path, create, &handle, alloc);
        if (r == Vfs::OPENDIR_OK)
            close(handle);
        return r;
    }

    Vfs::Open_result open(char const *path, std::uint32_t mode, Vfs::Vfs_handle **,
                          Orbeln::Allocator &alloc) override {
        Vfs::Vfs_handle *handle = nullptr;
        Vfs::Open_result const r = Plain_file_system::open(path, mode, &handle, alloc);
        if (r == Vfs::OPEN_OK)
            close(handle);
        return r;
    }
};

} // namespace

FAULTY_PLUGIN(Plain_factory<Handless_file_system>)
