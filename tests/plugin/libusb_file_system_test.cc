/*
 * Tests the plug-in's file system from open to close, between a faked host environment and a
 * recording backend. Opening a file passes the fixture's heap, builds a signal handler at the
 * hosted entrypoint and calls the backend's init, which keeps the signal capability it is given.
 * signal() then plays the backend: it raises that signal and dispatches it, whereupon the handler
 * sets the global signaling flag and wakes the user. The fakes and the backend write to one trace,
 * so their calls can be compared in order. The last test makes each step of open fail in turn and
 * checks that nothing built before it remains.
 */
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hosted/capabilities.h>
#include <hosted/entrypoint.h>
#include <hosted/heap.h>
#include <hosted/log.h>
#include <orbeln/exception.h>
#include <plugin/libusb_file_system.h>

#include <allocation_count.h>

#include "fakes.h"
#include "recording_backend.h"

namespace {

using Hosted::Fault;
using Hosted::Log_message;
using Orbeln::Log;

Log_message const waiting{Log::LOG, "libusb: waiting until device is plugged..."};
Log_message const plugged{Log::LOG, "libusb: device is plugged"};

/* Stands for "not written" in out-handle arguments. */
Vfs::Vfs_handle *const untouched_handle =
    reinterpret_cast<Vfs::Vfs_handle *>(std::uintptr_t(0x5a5a));

/* Public: the failure table's arms reach the members. */
class Libusb_file_system_test : public testing::Test {
public:
    // Declared first because env and vfs_env are given it on construction; the backend gets its
    // address in SetUp.
    std::vector<std::string> trace;
    Hosted::Heap heap;     /* passed to open: the handles' allocator */
    Hosted::Heap vfs_heap; /* Vfs::Env::alloc, never used by open */
    Fake_env env{trace};
    Recording_user user;
    Fake_vfs_env vfs_env{vfs_heap, env, user, trace};
    Hosted::Log_capture capture;
    // Constructing the file system must not ask vfs_env for anything: the test of wrong paths
    // expects the trace to be still empty after its opens.
    Libusb_file_system fs{vfs_env, Orbeln::Filename("libusb")};
    Recording_backend &backend = recording_backend();
    // Declared last, so the capabilities held by the members above are already in the count.
    std::size_t const live_before = Hosted::live_capabilities();

    void SetUp() override {
        // The backend is not part of the fixture and can hold state from an earlier test. Its
        // pointers are set after the reset, so that the reset cannot undo them.
        backend.reset();
        backend.capture = &capture;
        backend.trace = &trace;
        // The flag is global and would otherwise keep the value the previous test left.
        libusb_orbeln_backend_signaling = false;
    }

    void TearDown() override {
        backend.reset();
        Hosted::disarm_faults();
    }

    // Opens the file and hands the handle to the caller, who must close it. The checks are EXPECTs
    // because an ASSERT cannot be used in a function that returns a value. The cast relies on this
    // file system creating handles of its own type.
    Libusb_file_system::Libusb_vfs_handle *open_file(std::uint32_t mode = 0) {
        Vfs::Vfs_handle *handle = untouched_handle;
        EXPECT_EQ(fs.open("/libusb", mode, &handle, heap), Vfs::OPEN_OK);
        EXPECT_NE(handle, untouched_handle);
        return static_cast<Libusb_file_system::Libusb_vfs_handle *>(handle);
    }

    /* Raises the signal of the nth handle opened, as the backend does, and dispatches. */
    std::size_t signal(std::size_t nth) {
        // Submitting only marks the signal; the handler runs inside dispatch_pending, on the
        // calling thread. The result is the number of signals dispatched: 1 while the handle is
        // open, 0 once it is closed. An nth that was never opened throws from at().
        Hosted::Signal_transmitter(backend.kept.at(nth)).submit();
        return env.entrypoint.dispatch_pending();
    }
};

TEST_F(Libusb_file_system_test, path_not_naming_the_file_has_no_effect) {
    // Near misses of the one accepted name: a missing or doubled slash, one after it, a letter too
    // few or too many, and another case.
    char const *const paths[]{"",         "/",        "libusb",  "/libusb/", "/libus",
                              "/libusbx", "//libusb", "/LIBUSB", "/usb0"};
    for (char const *path : paths) {
        SCOPED_TRACE(path);
        Vfs::Vfs_handle *handle = untouched_handle;
        EXPECT_EQ(fs.open(path, 0, &handle, heap), Vfs::OPEN_ERR_NO_ENTRY);
        EXPECT_EQ(handle, untouched_handle);
    }
    // Counts attempts and not bytes, so an allocation that was undone again would show as well.
    EXPECT_EQ(heap.attempts(), 0u);
    EXPECT_EQ(backend.calls, 0u);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(env.entrypoint.managed(), 0u);
}

TEST_F(Libusb_file_system_test, every_mode_and_file_path_opens_alike) {
    struct Open_case {
        char const *path;
        std::uint32_t mode;
    };
    /* Read-only, write-only, read-write, create; the first path character is not examined. */
    Open_case const cases[]{
        {"/libusb", 0}, {"/libusb", 1}, {"/libusb", 2}, {"/libusb", 0x200 | 1}, {"xlibusb", 0}};
    for (Open_case const &c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " mode " << c.mode);
        backend.reset();
        backend.capture = &capture;
        backend.trace = &trace;
        trace.clear();

        Vfs::Vfs_handle *handle = untouched_handle;
        ASSERT_EQ(fs.open(c.path, c.mode, &handle, heap), Vfs::OPEN_OK);
        ASSERT_NE(handle, untouched_handle);

        // The order in which open asks for what it needs, with the backend last. "alloc" is absent
        // because the handle comes from the heap passed to open.
        EXPECT_EQ(trace, (std::vector<std::string>{"vfs_user", "env", "ep", "init"}));
        EXPECT_EQ(backend.calls, 1u);
        EXPECT_EQ(backend.env, &env);
        EXPECT_EQ(backend.alloc, &heap);
        ASSERT_EQ(backend.kept.size(), 1u);
        /* At the call: the handler's reference and the argument's. */
        EXPECT_EQ(backend.references_at_call, 2u);
        /* After it: the handler's and the backend's; the argument copy is gone. */
        EXPECT_EQ(Hosted::references(backend.kept[0]), 2u);
        EXPECT_EQ(env.entrypoint.managed(), 1u);

        EXPECT_EQ(&handle->dir_service(), static_cast<Vfs::Directory_service *>(&fs));
        EXPECT_EQ(&handle->io_service(), static_cast<Vfs::File_io_service *>(&fs));
        EXPECT_EQ(&handle->allocator(), &heap);
        EXPECT_EQ(handle->flags(), 0);
        EXPECT_EQ(handle->seek(), 0u);
        EXPECT_EQ(handle->host_word(), UINT64_MAX);
        EXPECT_EQ(handle->read_ready_handler(), nullptr);
        EXPECT_EQ(vfs_heap.attempts(), 0u);

        // Closed within the round, since the next one expects a single managed handler again.
        fs.close(handle);
        EXPECT_EQ(heap.bytes_outstanding(), 0u);
    }
}

TEST_F(Libusb_file_system_test, log_lines_stand_around_the_backend_call) {
    auto *handle = open_file();
    // What had been logged when init was entered: the second line must not be there yet.
    EXPECT_EQ(backend.log_at_call, std::vector<Log_message>{waiting});
    EXPECT_EQ(capture.messages(), (std::vector<Log_message>{waiting, plugged}));
    fs.close(handle);
}

TEST_F(Libusb_file_system_test, open_blocks_while_the_backend_init_runs) {
    backend.block();
    // Atomic because it is read while the opener still runs; handle and result are read after the
    // join and need no more than that.
    std::atomic<bool> returned{false};
    Vfs::Vfs_handle *handle = untouched_handle;
    Vfs::Open_result result = Vfs::OPEN_ERR_NO_ENTRY;
    std::thread opener([&] {
        result = fs.open("/libusb", 0, &handle, heap);
        returned = true;
    });
    // Without this wait the check below could run before open had got anywhere, and would pass
    // without showing that init holds it up.
    backend.wait_until_entered();
    EXPECT_FALSE(returned);
    EXPECT_EQ(capture.messages(), std::vector<Log_message>{waiting});
    // Has to come before the join, which would otherwise wait for ever on the blocked init.
    backend.release();
    opener.join();
    EXPECT_EQ(result, Vfs::OPEN_OK);
    EXPECT_EQ(capture.messages(), (std::vector<Log_message>{waiting, plugged}));
    fs.close(handle);
}

TEST_F(Libusb_file_system_test, read_and_write_refuse_and_leave_count_and_buffer) {
    auto *handle = open_file();
    std::size_t const sizes[]{0, 1, 144, 4096};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        // One byte more than is passed on: it gives size 0 a real address and shows a write past
        // the end.
        std::vector<char> buffer(size + 1, char(0xa5));
        // A value neither call would produce, to show that a refusal leaves the count alone
        // instead of setting it to 0.
        std::uint64_t count = 0xdeadbeef;

        EXPECT_EQ(fs.complete_read(handle, Orbeln::Byte_range_ptr{buffer.data(), size}, count),
                  Vfs::READ_ERR_UNSUPPORTED);
        EXPECT_EQ(count, 0xdeadbeefu);
        EXPECT_EQ(fs.write(handle, Orbeln::Const_byte_range_ptr{buffer.data(), size}, count),
                  Vfs::WRITE_ERR_UNSUPPORTED);
        EXPECT_EQ(count, 0xdeadbeefu);
        EXPECT_EQ(std::vector<char>(size + 1, char(0xa5)), buffer);
    }
    fs.close(handle);
}

TEST_F(Libusb_file_system_test, read_ready_follows_the_flag_set_by_each_signal) {
    auto *handle = open_file();
    /* The host's response handler is only stored: a call or read through it would fault. */
    auto *const response = reinterpret_cast<Vfs::Read_ready_response_handler *>(0x1000);
    handle->handler(response);
    EXPECT_FALSE(fs.read_ready(*handle));
    EXPECT_TRUE(fs.write_ready(*handle));

    EXPECT_EQ(signal(0), 1u);
    EXPECT_TRUE(fs.read_ready(*handle));
    EXPECT_TRUE(fs.write_ready(*handle));
    EXPECT_EQ(user.wake_ups, 1u);
    /* The flag is set before the user is woken. */
    EXPECT_EQ(user.flag_at_wake_up, std::vector<bool>{true});

    /* The backend's event handling clears the flag. */
    libusb_orbeln_backend_signaling = false;
    // The handle keeps no readiness of its own: once the flag is cleared it is not ready, until
    // the next signal sets the flag again.
    EXPECT_FALSE(fs.read_ready(*handle));

    EXPECT_EQ(signal(0), 1u);
    EXPECT_TRUE(fs.read_ready(*handle));
    EXPECT_EQ(user.wake_ups, 2u);
    EXPECT_EQ(handle->read_ready_handler(), response);
    fs.close(handle);
}

TEST_F(Libusb_file_system_test, the_event_path_allocates_nothing) {
    auto *handle = open_file();
    user.flag_at_wake_up.reserve(8); /* the recording itself must not count */
    std::size_t const heap_before = heap.bytes_outstanding();
    // Made after the open and the reserve, so that only the three rounds of signal, dispatch and
    // readiness checks are measured.
    Allocation_probe const probe;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(signal(0), 1u);
        EXPECT_TRUE(fs.read_ready(*handle));
        libusb_orbeln_backend_signaling = false;
        EXPECT_FALSE(fs.read_ready(*handle));
    }
    probe.expect_none();
    EXPECT_EQ(heap.bytes_outstanding(), heap_before);
    EXPECT_EQ(user.wake_ups, 3u);
    fs.close(handle);
}

TEST_F(Libusb_file_system_test, two_handles_share_the_flag_but_only_the_signalled_one_wakes) {
    Recording_user other;
    auto *first = open_file();
    // A handle takes its user when it is opened, so the first keeps user and the second gets
    // other.
    vfs_env.user = &other;
    auto *second = open_file();
    ASSERT_EQ(backend.calls, 2u);
    EXPECT_EQ(env.entrypoint.managed(), 2u);

    // Raises the second handle's signal. The flag is one for all handles, so both become ready,
    // but the wake-up goes to the user of the signalled handle.
    EXPECT_EQ(signal(1), 1u);
    EXPECT_TRUE(fs.read_ready(*first));
    EXPECT_TRUE(fs.read_ready(*second));
    EXPECT_EQ(user.wake_ups, 0u);
    EXPECT_EQ(other.wake_ups, 1u);

    EXPECT_EQ(signal(0), 1u);
    EXPECT_EQ(user.wake_ups, 1u);
    EXPECT_EQ(other.wake_ups, 1u);

    fs.close(first);
    fs.close(second);
}

TEST_F(Libusb_file_system_test, type_is_libusb_whatever_the_file_name) {
    char const *const names[]{"libusb", "usb0", ""};
    for (char const *name : names) {
        SCOPED_TRACE(name);
        Libusb_file_system named(vfs_env, Orbeln::Filename(name));
        EXPECT_STREQ(named.type(), "libusb");
    }
}

TEST_F(Libusb_file_system_test, close_dissolves_the_handler_without_telling_the_backend) {
    auto *handle = open_file();
    // Drops what open recorded, so that anything left in the trace would come from close.
    trace.clear();
    fs.close(handle);

    EXPECT_EQ(env.entrypoint.managed(), 0u);
    EXPECT_EQ(heap.bytes_outstanding(), 0u);
    EXPECT_EQ(backend.calls, 1u);
    EXPECT_TRUE(trace.empty());
    /* The backend's reference is the last one left. */
    EXPECT_EQ(Hosted::references(backend.kept[0]), 1u);
    EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);

    // The backend still holds the capability and may raise it after the close; with the handler
    // dissolved nothing is dispatched, nobody is woken and the flag stays clear.
    EXPECT_EQ(signal(0), 0u);
    EXPECT_EQ(user.wake_ups, 0u);
    EXPECT_FALSE(libusb_orbeln_backend_signaling);
}

TEST_F(Libusb_file_system_test, failure_at_each_point_undoes_what_was_built) {
    using Arm = void (*)(Libusb_file_system_test &, Fault);
    // One step of open that can fail: how to arm it, which lines are logged by then and how often
    // the backend was called.
    struct Failure_case {
        char const *where;
        Arm arm;
        std::vector<Log_message> log;
        unsigned backend_calls;
    };
    // The rows follow the order of the steps in open, so each proves that the steps before it are
    // undone. A log line that fails is not recorded: the first leaves no message, the second
    // leaves the waiting line.
    Failure_case const cases[]{
        {"allocation", [](auto &t, Fault f) { t.heap.fail_nth(1, f); }, {}, 0},
        {"vfs_user", [](auto &t, Fault f) { t.vfs_env.fail_vfs_user = f; }, {}, 0},
        {"env", [](auto &t, Fault f) { t.vfs_env.fail_env = f; }, {}, 0},
        {"ep", [](auto &t, Fault f) { t.env.fail_ep = f; }, {}, 0},
        {"signal context", [](auto &, Fault f) { Hosted::fail_signal_context(1, f); }, {}, 0},
        {"manage", [](auto &t, Fault f) { t.env.entrypoint.fail_manage(1, f); }, {}, 0},
        {"first log line", [](auto &, Fault f) { Hosted::fail_log(1, f); }, {}, 0},
        {"backend init", [](auto &t, Fault f) { t.backend.fault = f; }, {waiting}, 1},
        {"second log line", [](auto &, Fault f) { Hosted::fail_log(2, f); }, {waiting}, 1},
    };
    Fault const faults[]{Fault::OUT_OF_RAM, Fault::OUT_OF_CAPS};

    for (Failure_case const &c : cases) {
        for (Fault fault : faults) {
            bool const ram = fault == Fault::OUT_OF_RAM;
            SCOPED_TRACE(testing::Message() << c.where << (ram ? ", out of ram" : ", out of caps"));
            // Comes before the count of live capabilities, so that one kept from the round before
            // is not included.
            backend.reset();
            backend.capture = &capture;
            // The capture collects over all rounds; this marks where the messages of this one
            // begin.
            std::size_t const logged_before = capture.messages().size();
            std::size_t const live = Hosted::live_capabilities();
            c.arm(*this, fault);

            Vfs::Vfs_handle *handle = untouched_handle;
            // Two flags, so that a fault turned into the other exception on its way out is
            // noticed.
            bool caught_ram = false, caught_caps = false;
            try {
                fs.open("/libusb", 0, &handle, heap);
            } catch (Orbeln::Out_of_ram const &) {
                caught_ram = true;
            } catch (Orbeln::Out_of_caps const &) {
                caught_caps = true;
            }
            EXPECT_EQ(caught_ram, ram);
            EXPECT_EQ(caught_caps, !ram);
            // A failed open must not write the handle, or the host could close one that no longer
            // exists.
            EXPECT_EQ(handle, untouched_handle);
            EXPECT_EQ(heap.bytes_outstanding(), 0u);
            EXPECT_EQ(heap.blocks_outstanding(), 0u);
            EXPECT_EQ(env.entrypoint.managed(), 0u);
            EXPECT_EQ(backend.calls, c.backend_calls);
            /* No reference is left but the one the backend kept. */
            EXPECT_EQ(Hosted::live_capabilities(), live + backend.kept.size());
            for (auto const &kept : backend.kept)
                EXPECT_EQ(Hosted::references(kept), 1u);

            std::vector<Log_message> const all = capture.messages();
            EXPECT_EQ(std::vector<Log_message>(all.begin() + logged_before, all.end()), c.log);

            // Everything an arm can set is cleared here except backend.fault, which the reset at
            // the start of the next round has to clear.
            heap.disarm();
            Hosted::disarm_faults();
            vfs_env.fail_vfs_user.reset();
            vfs_env.fail_env.reset();
            env.fail_ep.reset();
        }
    }

    /* Nothing armed is left over: the next open succeeds. */
    backend.reset();
    fs.close(open_file());
    EXPECT_EQ(heap.bytes_outstanding(), 0u);
}

} // namespace
