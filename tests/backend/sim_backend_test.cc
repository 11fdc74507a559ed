#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <hosted/capabilities.h>
#include <hosted/env.h>
#include <hosted/heap.h>
#include <hosted/log.h>
#include <libusb/backend.h>
#include <plugin/libusb_file_system.h>
#include <sim_backend.h>

namespace {

using namespace std::chrono_literals;

/* Counts wake-ups, with the thread each ran on and whether the test's open had returned. */
struct Recording_user : Vfs::Vfs_user {
    unsigned wake_ups = 0;
    unsigned wake_ups_during_open = 0;
    bool const *open_running = nullptr;
    std::vector<std::thread::id> threads;

    void wake_up() override {
        wake_ups++;
        if (open_running && *open_running)
            wake_ups_during_open++;
        threads.push_back(std::this_thread::get_id());
    }
};

struct Vfs_env : Vfs::Env {
    Orbeln::Allocator &allocator;
    Orbeln::Env &component;
    Vfs::Vfs_user *user;

    Vfs_env(Orbeln::Allocator &a, Orbeln::Env &e, Vfs::Vfs_user &u)
        : allocator(a), component(e), user(&u) {}

    Orbeln::Allocator &alloc() override { return allocator; }
    Orbeln::Env &env() override { return component; }
    Vfs::Vfs_user &vfs_user() override { return *user; }
};

/*
 * The plug-in's file system over the simulated backend and the hosted
 * runtime, the test's thread being the entrypoint's. Every test starts and
 * ends with a backend that is shut down.
 */
class Sim_backend_test : public testing::Test {
protected:
    Backend_control &control = orbeln_usb_backend_control();
    Hosted::Heap heap;
    Hosted::Env env;
    Recording_user user;
    Vfs_env vfs_env{heap, env, user};
    Hosted::Log_capture capture;
    Libusb_file_system fs{vfs_env, Orbeln::Filename("libusb")};
    std::size_t const live_before = Hosted::live_capabilities();

    void SetUp() override {
        control.shutdown();
        control.configure(Backend_settings{});
        libusb_orbeln_backend_signaling = false;
    }

    void TearDown() override { control.shutdown(); }

    Vfs::Vfs_handle *open_file() {
        Vfs::Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs.open("/libusb", 0, &handle, heap), Vfs::OPEN_OK);
        return handle;
    }

    /*
     * Serves the entrypoint until `done` holds. The bound only keeps a
     * broken backend from hanging the test; it is no claim about speed.
     */
    template <typename Done>
    bool serve_until(Done done) {
        auto const give_up = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up)
                return false;
            env.entrypoint().wait_and_dispatch(50ms);
        }
        return true;
    }
};

TEST_F(Sim_backend_test, nothing_to_raise_before_the_device_is_plugged) {
    EXPECT_STREQ(control.name(), "sim");
    EXPECT_TRUE(control.makes_up_events());
    EXPECT_FALSE(control.raise_io_event());
    EXPECT_EQ(Sim::raises(), 0u);
    EXPECT_EQ(control.last_raise(), std::chrono::steady_clock::time_point());
}

TEST_F(Sim_backend_test, raise_on_demand_makes_the_file_ready_until_events_are_handled) {
    Vfs::Vfs_handle *handle = open_file();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Sim::kept_capabilities(), 1u);
    EXPECT_FALSE(fs.read_ready(*handle));

    EXPECT_TRUE(control.raise_io_event());
    EXPECT_EQ(Sim::raises(), 1u);
    EXPECT_NE(control.last_raise(), std::chrono::steady_clock::time_point());
    EXPECT_EQ(env.entrypoint().dispatch_pending(), 1u);
    EXPECT_TRUE(fs.read_ready(*handle));
    EXPECT_EQ(user.wake_ups, 1u);

    control.handle_events();
    EXPECT_FALSE(fs.read_ready(*handle));

    /* From another thread the raise is the same; the dispatch stays on this one. */
    bool raised = false;
    std::thread([&] { raised = control.raise_io_event(); }).join();
    EXPECT_TRUE(raised);
    EXPECT_EQ(env.entrypoint().dispatch_pending(), 1u);
    EXPECT_TRUE(fs.read_ready(*handle));
    EXPECT_EQ(user.threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
    fs.close(handle);
}

TEST_F(Sim_backend_test, device_thread_rhythm_reaches_the_entrypoint_thread) {
    control.configure(Backend_settings{0ms, 1ms, 3, ""});
    Vfs::Vfs_handle *handle = open_file();
    ASSERT_NE(handle, nullptr);

    ASSERT_TRUE(serve_until([&] { return fs.read_ready(*handle); }));
    ASSERT_FALSE(user.threads.empty());
    for (std::thread::id id : user.threads)
        EXPECT_EQ(id, std::this_thread::get_id());

    /* The rhythm makes exactly io_events raises; merged ones give fewer wake-ups. */
    ASSERT_TRUE(serve_until([&] { return Sim::raises() == 3; }));
    env.entrypoint().dispatch_pending();
    EXPECT_GE(user.wake_ups, 1u);
    EXPECT_LE(user.wake_ups, 3u);

    control.handle_events();
    EXPECT_FALSE(fs.read_ready(*handle));
    fs.close(handle);
}

TEST_F(Sim_backend_test, open_waits_for_the_device_while_other_handles_get_signals) {
    /* The first device raises on and on; the second is plugged only after a while. */
    control.configure(Backend_settings{0ms, 1ms, 1000000, ""});
    Vfs::Vfs_handle *first = open_file();
    ASSERT_NE(first, nullptr);

    bool open_running = true;
    user.open_running = &open_running;
    Recording_user second_user;
    second_user.open_running = &open_running;
    vfs_env.user = &second_user;
    control.configure(Backend_settings{300ms, 0ms, 0, ""});
    Vfs::Vfs_handle *second = open_file();
    open_running = false;
    ASSERT_NE(second, nullptr);

    EXPECT_GT(user.wake_ups_during_open, 0u);
    EXPECT_EQ(second_user.wake_ups, 0u);
    EXPECT_EQ(capture.messages().size(), 4u);

    /* From its plug on, the second handle's capability is the one raised. */
    EXPECT_TRUE(control.raise_io_event());
    ASSERT_TRUE(serve_until([&] { return second_user.wake_ups == 1; }));

    fs.close(first);
    fs.close(second);
}

TEST_F(Sim_backend_test, the_capability_given_last_is_raised) {
    Vfs::Vfs_handle *first = open_file();
    Recording_user second_user;
    vfs_env.user = &second_user;
    Vfs::Vfs_handle *second = open_file();
    EXPECT_EQ(Sim::kept_capabilities(), 1u);

    EXPECT_TRUE(control.raise_io_event());
    EXPECT_EQ(env.entrypoint().dispatch_pending(), 1u);
    EXPECT_EQ(user.wake_ups, 0u);
    EXPECT_EQ(second_user.wake_ups, 1u);

    fs.close(first);
    fs.close(second);
}

TEST_F(Sim_backend_test, raises_after_close_reach_nothing) {
    control.configure(Backend_settings{0ms, 1ms, 1000000, ""});
    Vfs::Vfs_handle *handle = open_file();
    ASSERT_TRUE(serve_until([&] { return user.wake_ups > 0; }));
    fs.close(handle);
    EXPECT_EQ(env.entrypoint().managed(), 0u);

    std::size_t const dispatches = env.entrypoint().dispatches();
    unsigned const wake_ups = user.wake_ups;
    std::size_t const raises = Sim::raises();
    EXPECT_TRUE(control.raise_io_event());
    ASSERT_TRUE(serve_until([&] { return Sim::raises() > raises + 10; }));
    env.entrypoint().dispatch_pending();
    EXPECT_EQ(env.entrypoint().dispatches(), dispatches);
    EXPECT_EQ(user.wake_ups, wake_ups);
}

TEST_F(Sim_backend_test, shutdown_drops_every_capability_and_unplugs) {
    fs.close(open_file());
    fs.close(open_file());
    EXPECT_EQ(Sim::kept_capabilities(), 1u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);

    control.shutdown();
    EXPECT_EQ(Sim::kept_capabilities(), 0u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before);
    EXPECT_FALSE(control.raise_io_event());

    /* The next init plugs the device again. */
    Vfs::Vfs_handle *handle = open_file();
    EXPECT_EQ(Sim::kept_capabilities(), 1u);
    EXPECT_TRUE(control.raise_io_event());
    EXPECT_EQ(env.entrypoint().dispatch_pending(), 1u);
    EXPECT_EQ(user.wake_ups, 1u);
    fs.close(handle);
}

TEST_F(Sim_backend_test, open_and_close_cycles_keep_only_the_active_capability) {
    for (int i = 0; i < 20000; ++i)
        fs.close(open_file());
    EXPECT_EQ(Sim::kept_capabilities(), 1u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);
    EXPECT_EQ(heap.blocks_outstanding(), 0u);
}

/* A host's descriptor whose handler throws, as a host ends a wait it no longer wants. */
struct Throwing_fd : Hosted::Fd_handler {
    struct Ended {};
    int fds[2]{-1, -1};

    Throwing_fd() { EXPECT_EQ(pipe(fds), 0); }
    ~Throwing_fd() override {
        close(fds[0]);
        close(fds[1]);
    }
    void handle_fd() override {
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        throw Ended{};
    }
    void fire() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

TEST_F(Sim_backend_test, an_exception_from_a_handler_passes_through_the_wait) {
    control.configure(Backend_settings{200ms, 0ms, 0, ""});
    Throwing_fd host_fd;
    env.entrypoint().watch_fd(host_fd.fds[0], host_fd);
    host_fd.fire();

    Vfs::Vfs_handle *handle = nullptr;
    EXPECT_THROW(fs.open("/libusb", 0, &handle, heap), Throwing_fd::Ended);
    env.entrypoint().unwatch_fd(host_fd.fds[0]);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(heap.blocks_outstanding(), 0u);
    EXPECT_EQ(env.entrypoint().managed(), 0u);
    EXPECT_EQ(Sim::kept_capabilities(), 0u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before);
    EXPECT_FALSE(control.raise_io_event());

    /* The next open waits for the same device and gets its signals. */
    handle = open_file();
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(control.raise_io_event());
    ASSERT_TRUE(serve_until([&] { return user.wake_ups == 1; }));
    fs.close(handle);
}

/*
 * Leaves the device thread raising and the backend never shut down: the
 * process must still exit cleanly (as CTest runs each test in a process of
 * its own, this one ends its process). Keep it last.
 */
TEST(Sim_backend_exit, process_exit_without_shutdown_is_clean) {
    Backend_control &control = orbeln_usb_backend_control();
    control.shutdown();
    control.configure(Backend_settings{0ms, 1ms, 1000000, ""});
    Hosted::Heap heap;
    Hosted::Env env;
    Recording_user user;
    Vfs_env vfs_env{heap, env, user};
    Hosted::Log_capture capture;
    Libusb_file_system fs{vfs_env, Orbeln::Filename("libusb")};

    Vfs::Vfs_handle *handle = nullptr;
    ASSERT_EQ(fs.open("/libusb", 0, &handle, heap), Vfs::OPEN_OK);
    while (user.wake_ups == 0)
        env.entrypoint().wait_and_dispatch(50ms);
    fs.close(handle);
    EXPECT_EQ(Sim::kept_capabilities(), 1u);
}

} // namespace

namespace {

TEST_F(Sim_backend_test, flood_raises_without_end_until_shutdown) {
    Backend_settings flood;
    flood.io_flood = true;
    control.configure(flood);
    Vfs::Vfs_handle *handle = open_file();
    ASSERT_NE(handle, nullptr);
    /* More than any rhythm may make: it goes on by itself. */
    ASSERT_TRUE(serve_until([&] { return Sim::raises() > 1100000; }));
    EXPECT_TRUE(fs.read_ready(*handle));
    fs.close(handle);

    control.shutdown();
    std::size_t const raised = Sim::raises();
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Sim::raises(), raised);
    EXPECT_EQ(Sim::kept_capabilities(), 0u);
}

} // namespace
