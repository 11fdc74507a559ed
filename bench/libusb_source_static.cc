/*
 * Constructs the file system directly from linked code, on the allocator of `env`, which also
 * destroys it.
 */
#include <plugin/libusb_file_system.h>

#include "libusb_source.h"

Libusb_source::Libusb_source(Vfs::Env &env)
    : _env(env), _fs(new (env.alloc()) Libusb_file_system(env, Orbeln::Filename("libusb"))) {}

Libusb_source::~Libusb_source() {
    Vfs::destroy_file_system(_env.alloc(), _fs);
}

char const *Libusb_source::via() {
    return "static";
}
