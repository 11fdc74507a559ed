/*
 * Signals at full speed through the loaded plug-in. Raiser threads hammer
 * the capabilities of many open handles while the entrypoint's thread opens
 * and closes handles, waits and dispatches, and runs the backend's event
 * handling that clears the flag. Every handle has its own file system,
 * Vfs::Env and VFS user, and each life of a handle (a generation) its own
 * user, kept to the end, so that a wake-up names the handle and the life it
 * came from. Bounded in rounds and raises; it stops by itself.
 */

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hosted/capabilities.h>
#include <hosted/log.h>

#include "host_fixture.h"
#include "loaded_plugin.h"
#include "test_backend.h"

namespace {

constexpr unsigned SLOTS = 16;
constexpr unsigned RAISERS = 3;
constexpr unsigned MAX_ROUNDS = 100000;
constexpr std::chrono::seconds MAX_DURATION{3};
constexpr unsigned RAISES_PER_THREAD = 1000000;
constexpr unsigned BATCH = 16;

/* How a slot's handles are raised. */
enum class Role { LOUD, QUIET, PROBE };

/* Slot 0 is raised by the entrypoint's thread only; odd slots by nobody. */
Role role_of(unsigned slot) {
    if (slot == 0)
        return Role::PROBE;
    return slot % 2 ? Role::QUIET : Role::LOUD;
}

/*
 * The VFS user of one life of one handle. Raisers count a raise and mark it
 * pending before they submit it; a wake-up clears the mark, so a mark still
 * set when all is dispatched is a raise that was lost. Wake-ups run on the
 * entrypoint's thread only.
 */
struct Generation_user : Vfs::Vfs_user {
    Role const role;
    bool open = true;
    unsigned wake_ups = 0;
    unsigned wake_ups_after_close = 0;
    unsigned wake_ups_without_flag = 0;
    std::atomic<unsigned> raises{0};
    std::atomic<bool> pending{false};

    explicit Generation_user(Role role) : role(role) {}

    void wake_up() override {
        ++wake_ups;
        if (!open)
            ++wake_ups_after_close;
        if (!libusb_orbeln_backend_signaling)
            ++wake_ups_without_flag;
        pending.store(false);
    }
};

/* The environment of one slot's file system: the shared heap and component, its own user. */
struct Slot_env : Vfs::Env {
    Test_vfs_env &shared;
    Generation_user *current = nullptr;

    explicit Slot_env(Test_vfs_env &shared) : shared(shared) {}

    Orbeln::Allocator &alloc() override { return shared.heap; }
    Orbeln::Env &env() override { return shared.component; }
    Vfs::Vfs_user &vfs_user() override { return *current; }
};

/* What a raiser raises: the capability of one open handle and the user of its life. */
struct Target {
    Hosted::Signal_transmitter transmitter;
    Generation_user &user;
};

/* The loud handles open now, shared with the raisers. */
class Target_table {
public:
    void put(unsigned slot, std::shared_ptr<Target> target) {
        std::lock_guard guard(_mutex);
        _targets[slot] = std::move(target);
    }

    void remove(unsigned slot) {
        std::lock_guard guard(_mutex);
        _targets[slot].reset();
    }

    std::shared_ptr<Target> pick(unsigned random) {
        std::lock_guard guard(_mutex);
        return _targets[random % SLOTS];
    }

private:
    std::mutex _mutex;
    std::shared_ptr<Target> _targets[SLOTS];
};

struct Slot {
    Slot_env env;
    explicit Slot(Test_vfs_env &shared) : env(shared) {}

    Vfs::File_system *fs = nullptr;
    Vfs::Vfs_handle *handle = nullptr;
    Generation_user *user = nullptr;
};

class Signal_stress : public ::testing::Test {
protected:
    void SetUp() override { Test_backend::instance().reset(); }

    void TearDown() override {
        for (auto &slot : _slots) {
            Vfs::destroy_file_system(env.heap, slot->fs);
        }
        Test_backend::instance().reset();
        EXPECT_EQ(env.heap.bytes_outstanding(), 0u);
    }

    Hosted::Entrypoint &ep() { return env.component.entrypoint(); }

    void make_slots() {
        std::string const config = "<libusb/>";
        Orbeln::Xml_node const node(config.c_str(), config.size());
        for (unsigned i = 0; i < SLOTS; ++i) {
            _slots.push_back(std::make_unique<Slot>(env));
            _slots.back()->fs = plugin.factory()->create(_slots.back()->env, node);
        }
    }

    /* Opens the slot's file with a user for this life and hands its capability out. */
    void open(unsigned i) {
        Slot &slot = *_slots[i];
        slot.user = &_users.emplace_back(role_of(i));
        slot.env.current = slot.user;
        ASSERT_EQ(slot.fs->open("/libusb", 0, &slot.handle, env.heap), Vfs::OPEN_OK);
        Orbeln::Capability<Orbeln::Signal_context> const cap =
            Test_backend::instance().capabilities.back();
        if (role_of(i) == Role::LOUD)
            targets.put(
                i, std::make_shared<Target>(Target{Hosted::Signal_transmitter(cap), *slot.user}));
        if (role_of(i) == Role::PROBE)
            _probe.emplace(cap);
    }

    void close(unsigned i) {
        Slot &slot = *_slots[i];
        targets.remove(i);
        if (role_of(i) == Role::PROBE)
            _probe.reset();
        slot.user->open = false;
        slot.fs->close(slot.handle);
        slot.handle = nullptr;
        /* Raisers may still hold the capability; their raises reach nobody now. */
        EXPECT_LE(slot.user->wake_ups, slot.user->raises.load());
    }

    /*
     * Raises the probe after the last wait, then waits until it is seen: the
     * wake-up must stick although other signals are dispatched meanwhile.
     */
    void probe() {
        Generation_user &user = *_slots[0]->user;
        unsigned const seen = user.wake_ups;
        user.raises++;
        _probe->submit();
        for (unsigned waits = 0; user.wake_ups == seen && waits < 10000; ++waits)
            ASSERT_TRUE(ep().wait_and_dispatch(std::chrono::seconds(10))) << "probe raise lost";
        ASSERT_EQ(user.wake_ups, seen + 1) << "probe raise not dispatched";
    }

    Slot &slot(unsigned i) { return *_slots[i]; }

    /* Every life of every handle, oldest first; they live as long as the fixture. */
    std::deque<Generation_user> const &users() const { return _users; }

    Loaded_plugin plugin;
    Test_vfs_env env;
    Target_table targets;

private:
    std::vector<std::unique_ptr<Slot>> _slots;
    std::deque<Generation_user> _users;
    std::optional<Hosted::Signal_transmitter> _probe;
};

void raise_at_full_speed(Target_table &targets, std::atomic<bool> const &stop,
                         std::atomic<unsigned> &finished, unsigned seed) {
    std::minstd_rand random(seed);
    for (unsigned raised = 0; raised < RAISES_PER_THREAD && !stop.load();) {
        std::shared_ptr<Target> const target = targets.pick(static_cast<unsigned>(random()));
        if (!target)
            continue;
        for (unsigned i = 0; i < BATCH; ++i, ++raised) {
            target->user.raises++;
            target->user.pending.store(true);
            target->transmitter.submit();
        }
    }
    finished++;
}

} // namespace

TEST_F(Signal_stress, raises_from_many_threads_reach_only_their_handle_and_none_is_lost) {
    Hosted::Log_capture const quiet_log;
    make_slots();
    for (unsigned i = 0; i < SLOTS; ++i)
        open(i);

    std::atomic<bool> stop{false};
    std::atomic<unsigned> finished{0};
    std::vector<std::thread> raisers;
    for (unsigned t = 0; t < RAISERS; ++t)
        raisers.emplace_back(raise_at_full_speed, std::ref(targets), std::cref(stop),
                             std::ref(finished), t + 1);

    /* Until the raisers are through, within a bound of rounds and of time. */
    auto const deadline = std::chrono::steady_clock::now() + MAX_DURATION;
    unsigned rounds = 0;
    for (; rounds < MAX_ROUNDS && finished.load() < RAISERS && !HasFailure() &&
           std::chrono::steady_clock::now() < deadline;
         ++rounds) {
        unsigned const round = rounds;
        unsigned const i = 1 + round % (SLOTS - 1);
        close(i);
        open(i);
        probe();
        ep().dispatch_pending();
        if (round % 8 == 0) {
            /* The backend's event handling: the flag goes, and no handle is read-ready. */
            libusb_orbeln_backend_signaling = false;
            EXPECT_FALSE(slot(0).fs->read_ready(*slot(0).handle));
        }
    }
    stop.store(true);
    for (auto &t : raisers)
        t.join();

    /* Everything raised to an open handle is delivered: no mark is left once drained. */
    while (ep().dispatch_pending() != 0) {
    }
    EXPECT_FALSE(ep().wait_and_dispatch(std::chrono::milliseconds(0)));
    for (unsigned i = 0; i < SLOTS; ++i) {
        SCOPED_TRACE("slot " + std::to_string(i));
        EXPECT_FALSE(slot(i).user->pending.load()) << "a raise to an open handle was lost";
    }
    for (unsigned i = 0; i < SLOTS; ++i)
        close(i);

    unsigned loud_wake_ups = 0;
    unsigned raised_to_loud = 0;
    for (Generation_user const &user : users()) {
        EXPECT_EQ(user.wake_ups_after_close, 0u) << "dispatch after dissolve";
        EXPECT_EQ(user.wake_ups_without_flag, 0u) << "woken before the flag was set";
        EXPECT_LE(user.wake_ups, user.raises.load()) << "woken without a raise to it";
        if (user.role == Role::QUIET) {
            EXPECT_EQ(user.wake_ups, 0u) << "woken by another handle's signal";
        } else if (user.role == Role::PROBE) {
            EXPECT_EQ(user.wake_ups, user.raises.load());
        } else {
            loud_wake_ups += user.wake_ups;
            raised_to_loud += user.raises.load();
        }
    }
    /* The raisers did reach the loud handles. */
    EXPECT_GT(loud_wake_ups, 0u);
    std::printf("[ stress   ] %u rounds, %u raises to loud handles, %u of their wake-ups\n", rounds,
                raised_to_loud, loud_wake_ups);

    EXPECT_EQ(ep().managed(), 0u);
    for (auto const &cap : Test_backend::instance().capabilities)
        EXPECT_EQ(Hosted::references(cap), 1u);
}
