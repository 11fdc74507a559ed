/*
 * Loads shared libraries with dlopen and works out where to look for them. search_dirs builds the
 * ordered folder list, and find_library returns the first match in it.
 */
#include "plugins/shared_library.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <system_error>

Shared_library::Shared_library(std::string const &path, bool global)
    : _path(path), _handle(dlopen(path.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL))) {
    if (!_handle)
        throw Load_error("cannot load " + path + ": " + dlerror());
}

void *Shared_library::symbol(char const *name) const {
    void *const address = optional_symbol(name);
    if (!address)
        throw Load_error(_path + " lacks the entry point " + name);
    return address;
}

void *Shared_library::optional_symbol(char const *name) const {
    // A symbol whose address is null cannot be told from a missing one here.
    return dlsym(_handle, name);
}

namespace {

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto const exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the folders below become relative to the working directory.
    return ec ? std::filesystem::path(".") : exe.parent_path();
}

} // namespace

std::vector<std::string> search_dirs(std::vector<std::string> const &plugin_dirs) {
    std::vector<std::string> dirs = plugin_dirs;
    if (char const *env = std::getenv("VFS_HOST_PLUGIN_PATH")) {
        std::string const path(env);
        std::size_t start = 0;
        // For "a::b" the rounds see "a", an empty part and "b"; the empty part is skipped. At the
        // end of the text, end + 1 exceeds the size and stops the loop.
        while (start <= path.size()) {
            std::size_t const end = std::min(path.find(':', start), path.size());
            if (end > start)
                dirs.push_back(path.substr(start, end - start));
            start = end + 1;
        }
    }
    auto const exe = executable_dir();
    // With the executable in /opt/x/bin, "../plugin" becomes /opt/x/plugin.
    for (char const *relative :
         {"../plugin", "../backend/sim", "../backend/linux", "../lib/vfs-host"})
        dirs.push_back((exe / relative).lexically_normal().string());
    return dirs;
}

std::string find_library(std::string const &file, std::vector<std::string> const &dirs) {
    std::string searched;
    for (auto const &dir : dirs) {
        auto const candidate = std::filesystem::path(dir) / file;
        std::error_code ec;
        // The error_code overload does not throw for an unreadable folder, so the search goes on
        // with the next one.
        if (std::filesystem::is_regular_file(candidate, ec))
            return candidate.string();
        searched += (searched.empty() ? "" : ", ") + dir;
    }
    throw Load_error(file + " not found (searched: " + searched +
                     "); --plugin-dir=DIR or VFS_HOST_PLUGIN_PATH adds a folder");
}
