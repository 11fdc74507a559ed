#include "libusb_factory.h"

#include <plugin/libusb_file_system.h>
#include <util/xml_node_lookup.h>

Vfs::File_system *Libusb_factory::create(Vfs::Env &env, Orbeln::Xml_node const &config) {
    Orbeln::Allocator &alloc = env.alloc();

    /* The memory is allocated before the name is looked up; the lookup never throws. */
    return new (alloc) Libusb_file_system(env, config.attribute_or_default("name", "libusb"));
}
