#pragma once

#include <vfs/file_system_factory.h>

/*
 * Creates the plug-in's file systems. It has no state, so the one instance
 * needs no run-time construction. Each `create` builds a new, independent
 * `Libusb_file_system` whose file is named by the configuration node's
 * attribute "name" (default "libusb", at most 63 characters); the factory
 * keeps no record of it, and the caller owns it.
 */
class Libusb_factory : public Vfs::File_system_factory {
public:
    /* Does nothing: the factory owns nothing. */
    ~Libusb_factory() override = default;

    /*
     * Allocates the file system from `env.alloc()`. Never returns null; an
     * exhausted quota passes on as Orbeln::Out_of_ram or Orbeln::Out_of_caps
     * with nothing built. A malformed configuration is no error: the file
     * keeps the default name.
     */
    Vfs::File_system *create(Vfs::Env &env, Orbeln::Xml_node const &config) override;
};
