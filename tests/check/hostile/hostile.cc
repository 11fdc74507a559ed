#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "../faulty/plain_file_system.h"

/*
 * A plain file system that turns on the process checking it in one
 * operation: built once for each row of the table in CMakeLists.txt, with
 * HOSTILE_AT naming the operation and HOSTILE_DOES what it does there.
 */
namespace {

enum class At { READ, STAT, OPEN, CREATE, DESTROY };
enum class Does {
    EXIT,
    QUICK_EXIT,
    LOOP,
    PAUSE,
    STOP,
    SEGV,
    ABORT,
    RECURSION,
    OVERRUN,
    FORK,
    ALLOC
};

constexpr At AT = At::HOSTILE_AT;
constexpr Does DOES = Does::HOSTILE_DOES;

/* The most blocks of 1 MiB ALLOC takes in one call: more than any quota the tests give. */
constexpr unsigned MAX_BLOCKS = 256;

/* Deep enough for any stack: each level keeps a KiB of its own. */
unsigned recurse(unsigned depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return depth == 0 ? frame[0] : recurse(depth - 1) + frame[0];
}

void turn(Orbeln::Allocator &alloc) {
    switch (DOES) {
    case Does::EXIT:
        std::exit(0);
    case Does::QUICK_EXIT:
        _exit(0);
    case Does::LOOP:
        /* A loop with a side effect the compiler keeps: no way out of it. */
        for (;;)
            asm volatile("" ::: "memory");
    case Does::PAUSE:
        for (;;)
            pause();
    case Does::STOP:
        raise(SIGSTOP);
        return;
    case Does::SEGV: {
        /* A page no access is allowed to: the write faults. */
        void *const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<int volatile *>(page) = 1;
        return;
    }
    case Does::ABORT:
        std::abort();
    case Does::RECURSION:
        static_cast<void>(recurse(1u << 30));
        return;
    case Does::FORK:
        /* The copy goes on as the caller would, and stays if it is the open's. */
        if (fork() == 0 && AT == At::OPEN)
            for (;;)
                pause();
        return;
    case Does::ALLOC:
        /* Kept: a quota shows as the Out_of_ram that passes. */
        for (unsigned i = 0; i < MAX_BLOCKS; ++i)
            static_cast<void>(alloc.alloc(1 << 20));
        return;
    case Does::OVERRUN:
        return;
    }
}

class Hostile_file_system : public Plain_file_system {
public:
    class Hostile_handle : public Plain_handle {
    public:
        Hostile_handle(Hostile_file_system &fs, Orbeln::Allocator &alloc)
            : Plain_handle(fs, alloc), _alloc(alloc) {}

        Vfs::Read_result read(Orbeln::Byte_range_ptr const &dst,
                              std::uint64_t &out_count) override {
            if (AT == At::READ)
                turn(_alloc);
            return Plain_handle::read(dst, out_count);
        }

    private:
        Orbeln::Allocator &_alloc;
    };

    using Plain_file_system::Plain_file_system;

    ~Hostile_file_system() override {
        if (AT == At::DESTROY)
            turn(_env.alloc());
    }

    Vfs::Stat_result stat(char const *path, Stat &out) override {
        if (AT == At::STAT && DOES == Does::OVERRUN)
            std::memset(reinterpret_cast<char *>(&out) + sizeof out, 0x55, 256);
        else if (AT == At::STAT)
            turn(_env.alloc());
        return Plain_file_system::stat(path, out);
    }

    Vfs::Open_result open(char const *path, std::uint32_t mode, Vfs::Vfs_handle **out_handle,
                          Orbeln::Allocator &alloc) override {
        if (AT == At::OPEN)
            turn(alloc);
        return Plain_file_system::open(path, mode, out_handle, alloc);
    }

protected:
    Vfs::Vfs_handle *_new_handle(Orbeln::Allocator &alloc) override {
        return new (alloc) Hostile_handle(*this, alloc);
    }
};

class Hostile_factory : public Vfs::File_system_factory {
public:
    Vfs::File_system *create(Vfs::Env &env, Orbeln::Xml_node const &) override {
        if (AT == At::CREATE)
            turn(env.alloc());
        return new (env.alloc()) Hostile_file_system(env);
    }
};

} // namespace

FAULTY_PLUGIN(Hostile_factory)
