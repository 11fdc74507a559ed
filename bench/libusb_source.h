#pragma once

#include <vfs/env.h>
#include <vfs/file_system.h>

/*
 * The libusb file system that the benchmarks measure, made the way a host
 * makes it where the build allows: from the loaded plug-in (its factory's
 * `create`, configuration `<libusb/>`) when the build has one, otherwise
 * constructed from the statically linked file-system library. `via()` says
 * which, as "plugin" or "static".
 *
 * The source owns the file system and destroys it, and with a loaded plug-in
 * unloads it afterwards; `env` must outlive the source. Make and destroy it
 * on the component's thread.
 */
class Libusb_source {
public:
    explicit Libusb_source(Vfs::Env &env);
    ~Libusb_source();

    Libusb_source(Libusb_source const &) = delete;
    Libusb_source &operator=(Libusb_source const &) = delete;

    Vfs::File_system &fs() { return *_fs; }

    static char const *via();

private:
    Vfs::Env &_env;
    void *_library = nullptr;
    Vfs::File_system *_fs = nullptr;
};
