#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <libusb.h>

#include <descriptor_request.h>
#include <emulated_devices.h>
#include <fake_usb_device.h>
#include <hosted/entrypoint.h>
#include <hosted/env.h>
#include <hosted/heap.h>
#include <hosted/log.h>
#include <libusb/backend.h>
#include <linux_backend.h>
#include <signal/signal_dispatcher_base.h>
#include <usb_testbed.h>

namespace {

using Sigh = Orbeln::Capability<Orbeln::Signal_context>;

/* Stands in for the plug-in's handler: counts the raises it receives and sets the flag. */
struct Flag_dispatcher : Orbeln::Signal_dispatcher_base {
    unsigned raises = 0;
    std::function<void()> on_dispatch;

    void dispatch(unsigned count) override {
        raises += count;
        libusb_orbeln_backend_signaling = true;
        if (on_dispatch)
            on_dispatch();
    }
};

/* How a device descriptor request ended, as its completion reported it. */
struct Transfer_result {
    bool done = false;
    int status = -1;
    std::vector<unsigned char> data;
};

class Linux_backend_test : public Usb_testbed_test {
protected:
    void SetUp() override {
        Usb_testbed_test::SetUp();
        if (IsSkipped())
            return;
        _sigh = ep().manage(_dispatcher);
        libusb_orbeln_backend_signaling = false;
    }

    void TearDown() override {
        control().shutdown();
        control().configure(Backend_settings{});
        libusb_orbeln_backend_signaling = false;
        if (_sigh.valid())
            ep().dissolve(_dispatcher);
        Usb_testbed_test::TearDown();
    }

    static Backend_control &control() { return orbeln_usb_backend_control(); }

    Hosted::Entrypoint &ep() { return _env.entrypoint(); }

    void init(Sigh const &sigh) { libusb_orbeln_backend_init(_env, _heap, sigh); }

    /* Asks the device for its descriptor; null once submitted, else the error's name. */
    char const *request(Transfer_result &result) {
        Usb_result const r = control().usb()->submit(device_descriptor_request(), _requests.size());
        if (r.ok())
            _requests.push_back(&result);
        return r.error;
    }

    /* Hands the completions the backend collected to the results they belong to. */
    void collect() {
        for (Usb_completion const &c : control().usb()->take_completions()) {
            Transfer_result &r = *_requests.at(c.tag);
            r.done = true;
            r.status = static_cast<int>(c.status);
            r.data = c.data;
        }
    }

    /* The backend's event handling, with the completions it gave. */
    void handle_events() {
        control().handle_events();
        collect();
    }

    bool serve_until(std::function<bool()> const &done, int slices = 500) {
        return ::serve_until(ep(), done, slices);
    }

    /* Event-handling cycles as a host runs them (wait for the flag, then handle) until `done`. */
    bool cycle_until(std::function<bool()> const &done, int cycles = 200) {
        for (int i = 0; i < cycles; ++i) {
            if (done())
                return true;
            serve_until([] { return libusb_orbeln_backend_signaling; });
            handle_events();
        }
        return done();
    }

    Hosted::Env _env;
    Hosted::Heap _heap;
    Flag_dispatcher _dispatcher;
    Sigh _sigh;

    Transfer_result _first;
    Transfer_result _second;
    std::vector<Transfer_result *> _requests; /* by tag */
};

TEST_F(Linux_backend_test, init_waits_for_the_device_while_the_entrypoint_serves) {
    Fake_usb_device *device = nullptr;
    Flag_dispatcher other;
    Sigh other_sigh = ep().manage(other);

    /* The other handle's signal must be dispatched while init still waits. */
    std::atomic<bool> plugged{false};
    bool plugged_at_dispatch = true;
    other.on_dispatch = [&] { plugged_at_dispatch = plugged.load(); };

    std::thread plugger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        Hosted::Signal_transmitter(other_sigh).submit();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        plugged = true;
        device = &_bed->plug(first_device.description, first_device.node, first_device.reply);
    });
    init(_sigh);
    bool const plugged_at_return = plugged.load();
    plugger.join();

    EXPECT_TRUE(plugged_at_return);
    EXPECT_EQ(other.raises, 1u);
    EXPECT_FALSE(plugged_at_dispatch);

    /* Init returned with the device open: a request reaches the fake device. */
    EXPECT_EQ(request(_first), nullptr);
    EXPECT_EQ(device->submitted(), 1u);
    ep().dissolve(other);
}

TEST_F(Linux_backend_test, an_exception_from_a_handler_passes_through_the_wait) {
    /* A host's handler that ends the wait, as a host does on a signal or an interrupt. */
    struct Ended {};
    Flag_dispatcher ender;
    ender.on_dispatch = [] { throw Ended{}; };
    Sigh ender_sigh = ep().manage(ender);
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Hosted::Signal_transmitter(ender_sigh).submit();
    });
    EXPECT_THROW(init(_sigh), Ended);
    raiser.join();
    ep().dissolve(ender);

    /* The backend is usable: the next init finds the device plugged meanwhile. */
    _bed->plug(first_device.description, first_device.node, first_device.reply);
    init(_sigh);
    EXPECT_EQ(request(_first), nullptr);
    EXPECT_TRUE(cycle_until([&] { return _first.done; }));
    EXPECT_EQ(_first.status, LIBUSB_TRANSFER_COMPLETED);
}

TEST_F(Linux_backend_test, a_completed_transfer_makes_the_channel_ready_until_events_are_handled) {
    _bed->plug(first_device.description, first_device.node, first_device.reply);
    init(_sigh);
    handle_events();

    ASSERT_EQ(request(_first), nullptr);
    ASSERT_TRUE(serve_until([] { return libusb_orbeln_backend_signaling; }));
    EXPECT_FALSE(_first.done); /* completions run in event handling, not before */

    handle_events();
    EXPECT_FALSE(libusb_orbeln_backend_signaling);
    ASSERT_TRUE(cycle_until([&] { return _first.done; }));
    EXPECT_EQ(_first.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(_first.data, first_device.reply);
    EXPECT_FALSE(libusb_orbeln_backend_signaling);
}

/*
 * The emulated node always polls writable: while a transfer is in flight,
 * when the device's descriptor is watched, an event is always pending.
 */
TEST_F(Linux_backend_test, one_pending_event_gives_one_raise_per_event_handling_cycle) {
    Fake_usb_device &device =
        _bed->plug(first_device.description, first_device.node, first_device.reply);
    init(_sigh); /* the device is there: init handles no events */
    device.hold_transfers(true);
    ASSERT_EQ(request(_first), nullptr);

    for (unsigned cycle = 1; cycle <= 5; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(serve_until([&] { return _dispatcher.raises >= cycle; }));
        /* Without event handling the watcher must not raise again, however long we serve. */
        serve_until([] { return false; }, 10);
        EXPECT_EQ(_dispatcher.raises, cycle);
        handle_events();
    }
    EXPECT_NE(control().last_raise(), std::chrono::steady_clock::time_point());
}

/* With nothing in flight the device's descriptor is not watched: polling writable, it raises
 * nothing. */
TEST_F(Linux_backend_test, an_idle_device_whose_node_polls_ready_raises_nothing) {
    Fake_usb_device &device =
        _bed->plug(first_device.description, first_device.node, first_device.reply);
    init(_sigh);
    handle_events();
    serve_until([] { return false; }, 5); /* what the enumeration left is handled too */
    handle_events();
    unsigned const idle = _dispatcher.raises;
    serve_until([] { return false; }, 10);
    EXPECT_EQ(_dispatcher.raises, idle);

    device.hold_transfers(true);
    ASSERT_EQ(request(_first), nullptr);
    EXPECT_TRUE(serve_until([&] { return _dispatcher.raises > idle; }));
}

TEST_F(Linux_backend_test, a_later_init_takes_over_the_raises) {
    Fake_usb_device &device =
        _bed->plug(first_device.description, first_device.node, first_device.reply);
    init(_sigh);
    device.hold_transfers(true);
    ASSERT_EQ(request(_first), nullptr);

    Flag_dispatcher later;
    Sigh later_sigh = ep().manage(later);
    init(later_sigh); /* the device is open: returns at once */
    handle_events();
    unsigned const first_raises = _dispatcher.raises;

    ASSERT_TRUE(cycle_until([&] { return later.raises >= 3; }));
    /* At most one raise was on its way to the first handler when the second init ran. */
    EXPECT_LE(_dispatcher.raises, first_raises + 1);
    ep().dissolve(later);
}

TEST_F(Linux_backend_test, unplug_ends_the_pending_transfer_and_a_replug_is_found) {
    Fake_usb_device &device =
        _bed->plug(first_device.description, first_device.node, first_device.reply);
    init(_sigh);
    device.hold_transfers(true);
    ASSERT_EQ(request(_first), nullptr);
    ASSERT_EQ(device.submitted(), 1u);
    cycle_until([] { return false; }, 3);
    EXPECT_FALSE(_first.done);

    device.unplug();
    _bed->unplug(first_device.description);
    ASSERT_TRUE(cycle_until([&] { return _first.done; }));
    EXPECT_EQ(_first.status, LIBUSB_TRANSFER_NO_DEVICE);
    EXPECT_TRUE(_first.data.empty());
    EXPECT_STREQ(request(_second), "LIBUSB_ERROR_NO_DEVICE");

    Fake_usb_device &replugged =
        _bed->plug(replugged_device.description, replugged_device.node, replugged_device.reply);
    ASSERT_TRUE(cycle_until([&] { return request(_second) == nullptr; }));
    ASSERT_TRUE(cycle_until([&] { return _second.done; }));
    EXPECT_EQ(_second.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(_second.data, replugged_device.reply);
    EXPECT_EQ(replugged.submitted(), 1u);
}

TEST_F(Linux_backend_test, shutdown_cancels_what_is_in_flight) {
    Fake_usb_device &device =
        _bed->plug(first_device.description, first_device.node, first_device.reply);
    init(_sigh);
    device.hold_transfers(true);
    ASSERT_EQ(request(_first), nullptr);

    control().shutdown();
    collect();
    EXPECT_TRUE(_first.done);
    EXPECT_EQ(_first.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_STREQ(request(_second), "LIBUSB_ERROR_NO_DEVICE");
}

/* The lowest descriptor limit under which exactly `spare` descriptor numbers are free. */
rlim_t limit_with_spare(int spare) {
    int fd = 0;
    for (int free = 0; free < spare; ++fd)
        if (fcntl(fd, F_GETFD) == -1)
            ++free;
    return static_cast<rlim_t>(fd);
}

/*
 * Runs in a forked child, where no other thread competes for descriptors:
 * with three descriptors to spare (for the sanitizers' own probes; libusb
 * needs more), libusb cannot start, as on a system without USB. Prints the
 * log's messages; exits 0 when init threw Usb_unavailable after logging
 * exactly one ERROR message, 1 when init returned, 2 for another exception,
 * 3 for other messages.
 */
[[noreturn]] void init_without_descriptors(Orbeln::Env &env, Orbeln::Allocator &alloc,
                                           Sigh const &sigh) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit_with_spare(3);
    int outcome = 1; /* init returned */
    std::vector<Hosted::Log_message> messages;
    {
        Hosted::Log_capture capture;
        setrlimit(RLIMIT_NOFILE, &limit);
        try {
            libusb_orbeln_backend_init(env, alloc, sigh);
        } catch (Usb_unavailable const &) {
            outcome = 0;
        } catch (...) {
            outcome = 2;
        }
        messages = capture.messages();
    }
    bool const one_error = messages.size() == 1 && messages[0].type == Orbeln::Log::ERROR;
    if (outcome == 0 && !one_error)
        outcome = 3;
    for (Hosted::Log_message const &m : messages)
        std::fprintf(stderr, "%s: %s\n", m.type == Orbeln::Log::ERROR ? "ERROR" : "LOG",
                     m.text.c_str());
    std::fflush(stderr);
    std::_Exit(outcome);
}

TEST_F(Linux_backend_test, no_usb_support_is_an_error_not_a_wait) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(init_without_descriptors(_env, _heap, _sigh), testing::ExitedWithCode(0),
                "ERROR: linux backend: no USB support on this system \\(libusb_init: ");
}

TEST_F(Linux_backend_test, a_malformed_device_filter_is_refused) {
    Backend_settings settings;
    settings.usb_device = "12345:1";
    control().configure(settings);
    std::vector<Hosted::Log_message> messages;
    {
        Hosted::Log_capture capture;
        EXPECT_THROW(init(_sigh), Usb_device_malformed);
        messages = capture.messages();
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, Orbeln::Log::ERROR);
    EXPECT_NE(messages[0].text.find("12345:1"), std::string::npos);
}

TEST_F(Linux_backend_test, a_device_filter_picks_the_device) {
    Fake_usb_device &device =
        _bed->plug(first_device.description, first_device.node, first_device.reply);
    Backend_settings settings;
    settings.usb_device = "1234:5678";
    control().configure(settings);
    init(_sigh);
    EXPECT_EQ(request(_first), nullptr);
    EXPECT_EQ(device.submitted(), 1u);
}

} // namespace
