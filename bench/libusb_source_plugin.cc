/*
 * Loads the plug-in library, has the factory behind its exported entry function create the file
 * system, and aborts through `fail` if the library or that symbol is missing.
 */
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

#include <orbeln/xml_node.h>
#include <vfs/file_system_factory.h>

#include "libusb_source.h"

namespace {

/* The host's configuration of the mount; the text outlives every node made from it. */
char const config[] = "<libusb/>";

[[noreturn]] void fail(char const *what) {
    std::fprintf(stderr, "libusb source: %s: %s\n", what, dlerror());
    std::abort();
}

} // namespace

Libusb_source::Libusb_source(Vfs::Env &env)
    : _env(env), _library(dlopen(VFS_LIBUSB_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (!_library)
        fail("cannot load " VFS_LIBUSB_PATH);
    using Entry = Vfs::File_system_factory *();
    auto *entry = reinterpret_cast<Entry *>(dlsym(_library, "vfs_file_system_factory"));
    if (!entry)
        fail("no vfs_file_system_factory");
    // The length leaves out the terminating zero: `<libusb/>` is 9 characters.
    _fs = entry()->create(env, Orbeln::Xml_node(config, sizeof(config) - 1));
}

Libusb_source::~Libusb_source() {
    // The file system goes first, since its code may be unmapped once the library is closed.
    Vfs::destroy_file_system(_env.alloc(), _fs);
    dlclose(_library);
}

char const *Libusb_source::via() {
    return "plugin";
}
