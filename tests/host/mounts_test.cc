#include <new>

#include <gtest/gtest.h>

#include <allocation_count.h>

#include "cli/configuration.h"
#include "plugins/host_env.h"
#include "plugins/mounts.h"
#include "plugins/shared_library.h"

namespace {

/* The backend the plug-in resolves its symbols from, loaded once as vfs-host loads it. */
void load_backend() {
    static Shared_library const backend(BACKEND_SIM_PATH, true);
}

/*
 * vfs-host's environment, whose allocator makes the first global allocation
 * after each block it hands out fail: for a factory's `create`, that is the
 * one vfs-host makes to store the file system just created.
 */
class Failing_store_env : public Vfs::Env {
public:
    explicit Failing_store_env(Host_env &host) : _host(host), _alloc(host.heap()) {}

    /* Vfs::Env */
    Orbeln::Allocator &alloc() override { return _alloc; }
    Orbeln::Env &env() override { return _host.env(); }
    Vfs::Vfs_user &vfs_user() override { return _host.vfs_user(); }

private:
    struct Arming_allocator : Orbeln::Allocator {
        Orbeln::Allocator &real;

        explicit Arming_allocator(Orbeln::Allocator &real) : real(real) {}

        void *alloc(std::size_t size) override {
            void *const block = real.alloc(size);
            Allocation_count::fail_nth_new(1);
            return block;
        }
        void free(void *addr) override { real.free(addr); }
    };

    Host_env &_host;
    Arming_allocator _alloc;
};

TEST(Mounts, a_file_system_whose_storing_fails_is_destroyed) {
    if (!Allocation_count::counting())
        GTEST_SKIP() << "this build's operator new cannot be made to fail";
    load_backend();
    Configuration const config("<vfs><libusb/></vfs>");
    Host_env host;
    Failing_store_env env(host);
    EXPECT_THROW(Mounts(config, {PLUGIN_DIR}, env, host.heap()), std::bad_alloc);
    Allocation_count::fail_nth_new(0);
    EXPECT_EQ(host.heap().bytes_outstanding(), 0u);
    EXPECT_EQ(host.heap().blocks_outstanding(), 0u);
}

} // namespace
