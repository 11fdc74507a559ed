#pragma once

#include <span>
#include <string>
#include <string_view>

/*
 * A USB backend vfs-host knows by name: liborbeln_backend_NAME.so. Others
 * may be found in the plug-in folders; these are the ones it ships, the
 * first the default.
 */
struct Backend_entry {
    std::string_view name;
    bool real_device; /* drives a device on the bus; else a simulated one with a rhythm */
};

/* The backends vfs-host ships, the default first. */
std::span<Backend_entry const> known_backends();

/* The entry of the backend called `name`; null for one vfs-host does not ship. */
Backend_entry const *known_backend(std::string_view name);

/* The default backend's name. */
std::string_view default_backend();

/*
 * The names of the backends vfs-host ships, joined by `between` ("sim or
 * linux"); `after_default` stands after the default's name.
 */
std::string backend_names(std::string_view between, std::string_view after_default = {});
