#pragma once

#include <dlfcn.h>
#include <stdexcept>
#include <string>

#include <vfs/file_system_factory.h>

/*
 * The built vfs_libusb.lib.so, loaded into this process the way a host loads
 * it. The platform's symbols resolve from the hosted runtime, the backend's
 * from the test executable. Unloaded when it goes out of scope.
 */
class Loaded_plugin {
public:
    explicit Loaded_plugin(std::string const &path = VFS_LIBUSB_PATH)
        : _handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!_handle)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        _entry = reinterpret_cast<Entry *>(dlsym(_handle, "vfs_file_system_factory"));
        if (!_entry)
            throw std::runtime_error("vfs_file_system_factory missing");
    }

    ~Loaded_plugin() { dlclose(_handle); }

    Loaded_plugin(Loaded_plugin const &) = delete;
    Loaded_plugin &operator=(Loaded_plugin const &) = delete;

    Vfs::File_system_factory *factory() const { return _entry(); }

private:
    using Entry = Vfs::File_system_factory *();

    void *_handle;
    Entry *_entry;
};
