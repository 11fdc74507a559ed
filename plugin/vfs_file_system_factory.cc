#include <plugin/libusb_factory.h>

/*
 * The plug-in's one exported symbol: the host calls it to obtain the factory.
 * Every call returns the same factory, a function-local static that is
 * constant-initialised; its destructor is registered at the first call.
 */
extern "C" [[gnu::visibility("default")]] Vfs::File_system_factory *vfs_file_system_factory() {
    static Libusb_factory factory;
    return &factory;
}
