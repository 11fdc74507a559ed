/*
 * Fault injection through the loaded plug-in: for each throwing point an
 * operation passes, the nth call (n = 1, 2, ...) is made to fail, once or
 * from then on, until the operation succeeds without the fault firing. After
 * every failure the host must see the specified answer and a world as it was
 * before: the out-handle untouched, the heap back to its former bytes and
 * blocks, no dispatcher at the entrypoint, no capability reference left but
 * the backend's, and a file system that still opens and closes.
 */

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hosted/capabilities.h>
#include <hosted/log.h>

#include "check/footprint.h"
#include "faulty_env.h"
#include "host_fixture.h"
#include "loaded_plugin.h"
#include "test_backend.h"

namespace {

Vfs::Vfs_handle *const UNTOUCHED = reinterpret_cast<Vfs::Vfs_handle *>(0x5eed0);

/* No operation here passes this many throwing points of one kind. */
constexpr unsigned MAX_POINTS = 64;

char const *const WAITING = "libusb: waiting until device is plugged...";
char const *const PLUGGED = "libusb: device is plugged";

/* An exception type the plug-in has never seen. */
struct Unknown_to_the_plugin {};

/* What an operation let pass. */
enum class Caught { NOTHING, OUT_OF_RAM, OUT_OF_CAPS, UNKNOWN_TYPE, OTHER };

/* What a throwing point is made to throw. */
enum class Thrown { OUT_OF_RAM, OUT_OF_CAPS, UNKNOWN_TYPE };

char const *name(Thrown t) {
    switch (t) {
    case Thrown::OUT_OF_RAM:
        return "Out_of_ram";
    case Thrown::OUT_OF_CAPS:
        return "Out_of_caps";
    case Thrown::UNKNOWN_TYPE:
        return "unknown type";
    }
    return "?";
}

Hosted::Fault fault_of(Thrown t) {
    return t == Thrown::OUT_OF_CAPS ? Hosted::Fault::OUT_OF_CAPS : Hosted::Fault::OUT_OF_RAM;
}

Caught caught_for(Thrown t) {
    switch (t) {
    case Thrown::OUT_OF_RAM:
        return Caught::OUT_OF_RAM;
    case Thrown::OUT_OF_CAPS:
        return Caught::OUT_OF_CAPS;
    case Thrown::UNKNOWN_TYPE:
        return Caught::UNKNOWN_TYPE;
    }
    return Caught::OTHER;
}

/* Runs `op` and names what it let pass. */
template <typename Op>
Caught run_catching(Op &&op) {
    try {
        op();
    } catch (Orbeln::Out_of_ram const &) {
        return Caught::OUT_OF_RAM;
    } catch (Orbeln::Out_of_caps const &) {
        return Caught::OUT_OF_CAPS;
    } catch (Unknown_to_the_plugin const &) {
        return Caught::UNKNOWN_TYPE;
    } catch (...) {
        return Caught::OTHER;
    }
    return Caught::NOTHING;
}

class Fault_sweep : public ::testing::Test {
protected:
    void SetUp() override { Test_backend::instance().reset(); }

    void TearDown() override {
        disarm_all();
        for (Vfs::File_system *fs : _created) {
            Vfs::destroy_file_system(env.heap, fs);
        }
        Test_backend::instance().reset();
        EXPECT_EQ(env.heap.bytes_outstanding(), 0u);
        RecordProperty("swept_points", static_cast<int>(_swept));
        std::printf("[ sweep    ] %s: %u throwing points swept\n",
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(), _swept);
        EXPECT_GT(_swept, 0u);
    }

    /* A file system of the loaded plug-in over the faulty environment; freed at the end. */
    Vfs::File_system &create() {
        Orbeln::Xml_node const node(_config.c_str(), _config.size());
        Vfs::File_system *fs = plugin.factory()->create(faulty, node);
        _created.push_back(fs);
        return *fs;
    }

    void disarm_all() {
        env.heap.disarm();
        faulty.alloc_fault.disarm();
        faulty.vfs_user_fault.disarm();
        faulty.env_fault.disarm();
        faulty.component.ep_fault.disarm();
        env.component.entrypoint().fail_manage(0, Hosted::Fault::OUT_OF_RAM);
        Hosted::disarm_faults();
        Test_backend::instance().on_init = nullptr;
    }

    /* What a failed operation must leave as it was; the backend's capabilities left out. */
    Footprint footprint() {
        return {env.heap.bytes_outstanding(), env.heap.blocks_outstanding(),
                env.component.entrypoint().managed(),
                Hosted::live_capabilities() - Test_backend::instance().capabilities.size()};
    }

    /* Each capability the backend was given holds the backend's reference and no other. */
    void expect_only_the_backends_references() const {
        for (auto const &cap : Test_backend::instance().capabilities)
            EXPECT_EQ(Hosted::references(cap), 1u);
    }

    /* After a failure, with the faults disarmed: the file opens and the root lists. */
    void expect_still_works(Vfs::File_system &fs) {
        Footprint const before = footprint();
        Vfs::Vfs_handle *file = nullptr;
        ASSERT_EQ(fs.open("/libusb", 0, &file, env.heap), Vfs::OPEN_OK);
        EXPECT_EQ(env.component.entrypoint().managed(), before.managed + 1);
        fs.close(file);
        Vfs::Vfs_handle *dir = nullptr;
        ASSERT_EQ(fs.opendir("/", false, &dir, env.heap), Vfs::OPENDIR_OK);
        fs.close(dir);
        EXPECT_EQ(footprint(), before);
        expect_only_the_backends_references();
    }

    /*
     * Arms the nth throwing point for n = 1, 2, ... and runs `attempt(n)`,
     * which checks the failure and returns false, or returns true when the
     * operation succeeded; then the sweep ends. Returns the points that failed.
     */
    unsigned sweep(std::function<void(unsigned)> const &arm, std::function<bool()> const &attempt) {
        for (unsigned n = 1; n <= MAX_POINTS; ++n) {
            SCOPED_TRACE("throwing point " + std::to_string(n));
            arm(n);
            bool const succeeded = attempt();
            disarm_all();
            if (succeeded)
                return n - 1;
            _swept++;
            if (HasFailure())
                return n;
        }
        ADD_FAILURE() << "still failing after " << MAX_POINTS << " points";
        return MAX_POINTS;
    }

    /* One create that must either succeed or fail with `expected`, leaving nothing built. */
    bool attempt_create(Caught expected) {
        Footprint const before = footprint();
        Caught const caught = run_catching([&] { create(); });
        if (caught == Caught::NOTHING)
            return true;
        EXPECT_EQ(caught, expected);
        EXPECT_EQ(footprint(), before);
        disarm_all();
        expect_still_works(create());
        return false;
    }

    /* One open of the file that must either succeed or fail with `expected`, undoing all. */
    bool attempt_open(Vfs::File_system &fs, Caught expected) {
        Footprint const before = footprint();
        Vfs::Vfs_handle *handle = UNTOUCHED;
        Vfs::Open_result result = Vfs::OPEN_ERR_NO_ENTRY;
        std::vector<Hosted::Log_message> log;
        Caught caught;
        {
            Hosted::Log_capture const capture;
            caught = run_catching([&] { result = fs.open("/libusb", 0, &handle, env.heap); });
            log = capture.messages();
        }
        if (caught == Caught::NOTHING) {
            EXPECT_EQ(result, Vfs::OPEN_OK);
            EXPECT_NE(handle, UNTOUCHED);
            fs.close(handle);
            EXPECT_EQ(footprint(), before);
            return true;
        }
        EXPECT_EQ(caught, expected);
        EXPECT_EQ(handle, UNTOUCHED);
        EXPECT_EQ(footprint(), before);
        expect_only_the_backends_references();
        /* What was logged is the start of the two lines, never both. */
        std::vector<Hosted::Log_message> const lines{{Orbeln::Log::LOG, WAITING},
                                                     {Orbeln::Log::LOG, PLUGGED}};
        EXPECT_LT(log.size(), lines.size());
        for (std::size_t i = 0; i < log.size() && i < lines.size(); ++i)
            EXPECT_EQ(log[i], lines[i]);
        disarm_all();
        expect_still_works(fs);
        return false;
    }

    Loaded_plugin plugin;
    Test_vfs_env env;
    Faulty_vfs_env faulty{env};

private:
    std::string const _config = "<libusb/>";
    std::vector<Vfs::File_system *> _created;
    unsigned _swept = 0;
};

struct Mode {
    char const *name;
    bool persistent;
};

Mode const modes[]{{"once", false}, {"from then on", true}};
Thrown const quota_faults[]{Thrown::OUT_OF_RAM, Thrown::OUT_OF_CAPS};

} // namespace

TEST_F(Fault_sweep, every_allocation_of_create_open_and_opendir) {
    Vfs::File_system &fs = create();

    /* The allocations each operation makes when nothing fails. */
    auto attempts_of = [&](std::function<void()> const &op) {
        std::size_t const before = env.heap.attempts();
        op();
        return env.heap.attempts() - before;
    };
    std::size_t const create_allocs = attempts_of([&] { create(); });
    Vfs::Vfs_handle *handle = nullptr;
    std::size_t const open_allocs =
        attempts_of([&] { ASSERT_EQ(fs.open("/libusb", 0, &handle, env.heap), Vfs::OPEN_OK); });
    fs.close(handle);
    std::size_t const opendir_allocs =
        attempts_of([&] { ASSERT_EQ(fs.opendir("/", false, &handle, env.heap), Vfs::OPENDIR_OK); });
    fs.close(handle);

    for (Mode const &mode : modes) {
        for (Thrown const thrown : quota_faults) {
            SCOPED_TRACE(std::string(name(thrown)) + ", " + mode.name);
            auto arm = [&](unsigned n) { env.heap.fail_nth(n, fault_of(thrown), mode.persistent); };

            unsigned const create_points =
                sweep(arm, [&] { return attempt_create(caught_for(thrown)); });
            EXPECT_EQ(create_points, create_allocs) << "create";

            unsigned const open_points =
                sweep(arm, [&] { return attempt_open(fs, caught_for(thrown)); });
            EXPECT_EQ(open_points, open_allocs) << "open";

            Vfs::Opendir_result const expected = thrown == Thrown::OUT_OF_RAM
                                                     ? Vfs::OPENDIR_ERR_OUT_OF_RAM
                                                     : Vfs::OPENDIR_ERR_OUT_OF_CAPS;
            unsigned const opendir_points = sweep(arm, [&] {
                Footprint const before = footprint();
                Vfs::Vfs_handle *dir = UNTOUCHED;
                Vfs::Opendir_result result = Vfs::OPENDIR_ERR_NO_ENTRY;
                Caught const caught =
                    run_catching([&] { result = fs.opendir("/", false, &dir, env.heap); });
                EXPECT_EQ(caught, Caught::NOTHING) << "opendir turns quota faults into results";
                if (result == Vfs::OPENDIR_OK) {
                    fs.close(dir);
                    EXPECT_EQ(footprint(), before);
                    return true;
                }
                EXPECT_EQ(result, expected);
                EXPECT_EQ(dir, UNTOUCHED);
                EXPECT_EQ(footprint(), before);
                disarm_all();
                expect_still_works(fs);
                return false;
            });
            EXPECT_EQ(opendir_points, opendir_allocs) << "opendir";
        }
    }
}

TEST_F(Fault_sweep, a_throwing_vfs_env_alloc_passes_through_create) {
    for (Mode const &mode : modes) {
        for (Thrown const thrown : quota_faults) {
            SCOPED_TRACE(std::string(name(thrown)) + ", " + mode.name);
            unsigned const failed = sweep(
                [&](unsigned n) { faulty.alloc_fault.arm(n, fault_of(thrown), mode.persistent); },
                [&] { return attempt_create(caught_for(thrown)); });
            /* create asks for the allocator once. */
            EXPECT_EQ(failed, 1u);
        }
    }
    unsigned const calls = faulty.alloc_fault.calls();
    expect_still_works(create());
    EXPECT_EQ(faulty.alloc_fault.calls() - calls, 1u);
}

TEST_F(Fault_sweep, every_other_throwing_point_of_open) {
    Vfs::File_system &fs = create();

    /* Arms the point: the nth call from now throws `thrown`, once or from then on. */
    using Arm = std::function<void(unsigned n, Thrown thrown, bool persistent)>;
    struct Point {
        char const *name;
        unsigned calls_per_open;
        bool persistent_mode;
        bool foreign_exception;
        Arm arm;
    };
    Point const points[]{
        {"Vfs::Env::vfs_user", 1, true, false,
         [&](unsigned n, Thrown t, bool p) { faulty.vfs_user_fault.arm(n, fault_of(t), p); }},
        {"Vfs::Env::env", 1, true, false,
         [&](unsigned n, Thrown t, bool p) { faulty.env_fault.arm(n, fault_of(t), p); }},
        {"Orbeln::Env::ep", 1, true, false,
         [&](unsigned n, Thrown t, bool p) { faulty.component.ep_fault.arm(n, fault_of(t), p); }},
        {"Signal_context construction", 1, false, false,
         [](unsigned n, Thrown t, bool) { Hosted::fail_signal_context(n, fault_of(t)); }},
        {"manage", 1, false, false,
         [&](unsigned n, Thrown t, bool) {
             env.component.entrypoint().fail_manage(n, fault_of(t));
         }},
        {"the log", 2, false, false,
         [](unsigned n, Thrown t, bool) { Hosted::fail_log(n, fault_of(t)); }},
        {"the backend's init", 1, true, true,
         [](unsigned n, Thrown t, bool p) {
             Test_backend::instance().on_init = [n, t, p, calls = 0u]() mutable {
                 ++calls;
                 if (calls < n || (calls > n && !p))
                     return;
                 if (t == Thrown::UNKNOWN_TYPE)
                     throw Unknown_to_the_plugin();
                 Hosted::throw_fault(fault_of(t));
             };
         }},
    };

    for (Point const &point : points) {
        for (Mode const &mode : modes) {
            if (mode.persistent && !point.persistent_mode)
                continue;
            for (Thrown const thrown :
                 {Thrown::OUT_OF_RAM, Thrown::OUT_OF_CAPS, Thrown::UNKNOWN_TYPE}) {
                if (thrown == Thrown::UNKNOWN_TYPE && !point.foreign_exception)
                    continue;
                SCOPED_TRACE(std::string(point.name) + ": " + name(thrown) + ", " + mode.name);
                unsigned const failed =
                    sweep([&](unsigned n) { point.arm(n, thrown, mode.persistent); },
                          [&] { return attempt_open(fs, caught_for(thrown)); });
                /* Every open passes each point as often as it calls it: the log twice. */
                EXPECT_EQ(failed, point.calls_per_open);
            }
        }
    }

    /* The fakes were called as often per open as they were swept: once each. */
    unsigned const user_calls = faulty.vfs_user_fault.calls();
    unsigned const env_calls = faulty.env_fault.calls();
    unsigned const ep_calls = faulty.component.ep_fault.calls();
    Vfs::Vfs_handle *handle = nullptr;
    ASSERT_EQ(fs.open("/libusb", 0, &handle, env.heap), Vfs::OPEN_OK);
    fs.close(handle);
    EXPECT_EQ(faulty.vfs_user_fault.calls() - user_calls, 1u);
    EXPECT_EQ(faulty.env_fault.calls() - env_calls, 1u);
    EXPECT_EQ(faulty.component.ep_fault.calls() - ep_calls, 1u);
}
