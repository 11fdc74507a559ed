#pragma once

#include <memory>
#include <string>
#include <vector>

#include <hosted/heap.h>
#include <vfs/env.h>
#include <vfs/file_system.h>
#include <vfs/file_system_factory.h>

#include "base/configuration.h"
#include "plugins/shared_library.h"

/*
 * The file systems vfs-host mounted: one per plug-in node of the
 * configuration, in its order, each created by the factory of the plug-in
 * library named after the node (`<libusb/>`: vfs_libusb.lib.so). Libraries
 * are loaded once per type. The file systems come from `heap` through the
 * plug-ins' factories and are destroyed with the mounts.
 */
class Mounts {
public:
    struct Mount {
        std::string type;
        Vfs::File_system *fs;
    };

    /* Throws Load_error, or what a factory throws (then nothing stays mounted). */
    Mounts(Configuration const &config, std::vector<std::string> const &dirs, Vfs::Env &env,
           Hosted::Heap &heap);
    ~Mounts();

    Mounts(Mounts const &) = delete;
    Mounts &operator=(Mounts const &) = delete;

    std::vector<Mount> const &all() const { return _mounts; }

private:
    void _destroy_all();

    Hosted::Heap &_heap;
    std::vector<std::unique_ptr<Shared_library>> _libraries;
    std::vector<Mount> _mounts;
};

/* The factory of a loaded plug-in library; throws Load_error when it gives none. */
Vfs::File_system_factory &factory_of(Shared_library const &library);

/* The file name of the plug-in library for a node of type `type`. */
inline std::string plugin_file(std::string const &type) {
    return "vfs_" + type + ".lib.so";
}
