#pragma once

#include <cstddef>

#include <hosted/env.h>
#include <hosted/heap.h>
#include <vfs/env.h>

/* The VFS user of the benchmarks: it counts its wake-ups and does nothing else. */
class Counting_user : public Vfs::Vfs_user {
public:
    void wake_up() override { ++_wake_ups; }

    std::size_t wake_ups() const { return _wake_ups; }

private:
    std::size_t _wake_ups = 0;
};

/*
 * What a host gives a file system: one heap for the file system and its
 * handles, a hosted component environment and a counting user. Lives on
 * the stack of whoever runs the component; everything created from it must
 * be destroyed before it.
 */
class Bench_env : public Vfs::Env {
public:
    /* Vfs::Env */
    Orbeln::Allocator &alloc() override { return _heap; }
    Orbeln::Env &env() override { return _env; }
    Vfs::Vfs_user &vfs_user() override { return _user; }

    Hosted::Heap &heap() { return _heap; }
    Hosted::Entrypoint &ep() { return _env.entrypoint(); }
    Counting_user &user() { return _user; }

private:
    Hosted::Heap _heap;
    Hosted::Env _env;
    Counting_user _user;
};
