#pragma once

#include <orbeln/allocator.h>
#include <orbeln/env.h>
#include <orbeln/interface.h>

namespace Vfs {

/* The user of a VFS: the host that waits for I/O readiness. */
class Vfs_user : public Orbeln::Interface {
public:
    /* Called from signal dispatch on the entrypoint's thread. */
    virtual void wake_up() = 0;
};

/* What the VFS host hands a file system at creation. It outlives the file system. */
class Env : public Orbeln::Interface {
public:
    /* The allocator from which file systems are created. */
    virtual Orbeln::Allocator &alloc() = 0;

    /* The component's environment. */
    virtual Orbeln::Env &env() = 0;

    /* The user to wake when a handle turns read-ready. */
    virtual Vfs_user &vfs_user() = 0;
};

} // namespace Vfs
