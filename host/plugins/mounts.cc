/*
 * Builds the list of mounted file systems from the configuration. For each plug-in node it finds
 * the library, checks and loads it unless that was already done, and lets its factory create the
 * file system.
 */
#include "plugins/mounts.h"

#include <vfs/file_system_factory.h>

#include "plugins/binary_interface_check.h"

Mounts::Mounts(Configuration const &config, std::vector<std::string> const &dirs, Vfs::Env &env,
               Hosted::Heap &heap)
    : _heap(heap) {
    // A constructor that throws gets no destructor call, so the file systems created so far are
    // destroyed here.
    try {
        for (auto const &plugin : config.plugins()) {
            std::string const path = find_library(plugin_file(plugin.type), dirs);
            Shared_library const *library = nullptr;
            // Libraries are matched by the path found, so two nodes of one type share one.
            for (auto const &l : _libraries)
                if (l->path() == path)
                    library = l.get();
            if (!library) {
                // Must come before the load, which already runs the library's initialisers.
                check_binary_interface(path);
                _libraries.push_back(std::make_unique<Shared_library>(path, false));
                library = _libraries.back().get();
            }
            Vfs::File_system *const fs = factory_of(*library).create(env, plugin.node);
            /* Once created, the file system is destroyed here unless it is in the list. */
            try {
                _mounts.push_back({plugin.type, fs});
            } catch (...) {
                Vfs::destroy_file_system(_heap, fs);
                throw;
            }
        }
    } catch (...) {
        _destroy_all();
        throw;
    }
}

void Mounts::_destroy_all() {
    // Destroys in reverse order of creation; each entry leaves the list before its file system is
    // destroyed.
    while (!_mounts.empty()) {
        Vfs::File_system *const fs = _mounts.back().fs;
        _mounts.pop_back();
        Vfs::destroy_file_system(_heap, fs);
    }
}

Vfs::File_system_factory &factory_of(Shared_library const &library) {
    using Factory_fn = Vfs::File_system_factory *();
    auto *const factory_fn =
        reinterpret_cast<Factory_fn *>(library.symbol("vfs_file_system_factory"));
    Vfs::File_system_factory *const factory = factory_fn();
    if (!factory)
        throw Load_error(library.path() + ": vfs_file_system_factory returned no factory");
    return *factory;
}

Mounts::~Mounts() {
    _destroy_all();
}
