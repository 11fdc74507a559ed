#pragma once

#include <orbeln/interface.h>
#include <vfs/binary_interface.h>
#include <vfs/env.h>
#include <vfs/file_system.h>

namespace Vfs {

/*
 * Creates file systems for the host. `create` returns a new file system,
 * never null; the caller owns it, and `env` must outlive it.
 */
class File_system_factory : public Orbeln::Interface {
public:
    virtual File_system *create(Env &env, Orbeln::Xml_node const &config) = 0;
};

} // namespace Vfs
