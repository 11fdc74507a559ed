#pragma once

#include <cstdlib>
#include <string>
#include <vector>

/*
 * The binaries we ship, as this build made them or, when the environment
 * variable INSTALLED_PREFIX names a tree that `cmake --install` filled, as
 * they were installed there: the same checks hold for both.
 */
struct Shipped {
    std::string path;
    bool executable;
};

inline char const *installed_prefix() {
    char const *const prefix = std::getenv("INSTALLED_PREFIX");
    return prefix && *prefix ? prefix : nullptr;
}

/* The plug-in whose exports and imports the tests read. */
inline std::string shipped_plugin() {
    char const *const prefix = installed_prefix();
    return prefix ? std::string(prefix) + "/lib/vfs-host/vfs_libusb.lib.so" : VFS_LIBUSB_PATH;
}

inline std::vector<Shipped> shipped_binaries() {
    char const *const prefix = installed_prefix();
    if (!prefix)
        return {{VFS_HOST_PATH, true},
                {VFS_LIBUSB_PATH, false},
                {ORBELN_RUNTIME_PATH, false},
                {BACKEND_SIM_PATH, false},
                {BACKEND_LINUX_PATH, false}};
    std::string const p(prefix);
    return {{p + "/bin/vfs-host", true},
            {shipped_plugin(), false},
            {p + "/lib/liborbeln_runtime.so", false},
            {p + "/lib/vfs-host/liborbeln_backend_sim.so", false},
            {p + "/lib/vfs-host/liborbeln_backend_linux.so", false}};
}
