#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "recording_dispatcher.h"
#include <allocation_count.h>
#include <hosted/capabilities.h>
#include <hosted/entrypoint.h>

namespace {

using Cap = Orbeln::Capability<Orbeln::Signal_context>;

/* The ways a managed context stops being managed. */
enum class Withdrawal { DISSOLVE, CONTEXT_DESTROYED, ENTRYPOINT_DESTROYED };

/* An entrypoint and a dispatcher that a test can end in either order. */
struct Scene {
    std::optional<Hosted::Entrypoint> ep{std::in_place};
    std::optional<Recording_dispatcher> dispatcher{std::in_place};

    Scene() { dispatcher->counts.reserve(4); }

    void withdraw(Withdrawal how) {
        switch (how) {
        case Withdrawal::DISSOLVE:
            ep->dissolve(*dispatcher);
            break;
        case Withdrawal::CONTEXT_DESTROYED:
            dispatcher.reset();
            break;
        case Withdrawal::ENTRYPOINT_DESTROYED:
            ep.reset();
            break;
        }
    }
};

TEST(Context_lifetime, manage_makes_one_block_of_at_most_64_bytes) {
    if (!Allocation_count::counting())
        GTEST_SKIP() << "operator new belongs to the sanitizer's runtime";
    Scene scene;
    std::size_t const blocks = Allocation_count::live_blocks();
    Cap cap = scene.ep->manage(*scene.dispatcher);
    EXPECT_EQ(Allocation_count::live_blocks(), blocks + 1);
    EXPECT_LE(Allocation_count::last_size(), 64u);
    EXPECT_EQ(Hosted::references(cap), 1u);
    scene.ep->dissolve(*scene.dispatcher);
}

/*
 * The object serves the capability values and the registration: it stays
 * while either needs it and goes with the second of the two, whichever that is.
 */
TEST(Context_lifetime, object_goes_with_the_last_value_or_the_withdrawal_whichever_is_later) {
    struct Case {
        char const *name;
        Withdrawal how;
        bool values_go_first;
    };
    static Case const cases[]{
        {"last value, then dissolve", Withdrawal::DISSOLVE, true},
        {"dissolve, then last value", Withdrawal::DISSOLVE, false},
        {"last value, then the context's destruction", Withdrawal::CONTEXT_DESTROYED, true},
        {"the context's destruction, then last value", Withdrawal::CONTEXT_DESTROYED, false},
        {"last value, then the entrypoint's destruction", Withdrawal::ENTRYPOINT_DESTROYED, true},
        {"the entrypoint's destruction, then last value", Withdrawal::ENTRYPOINT_DESTROYED, false},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const live_before = Hosted::live_capabilities();
        std::size_t const blocks_before = Allocation_count::live_blocks();
        {
            Scene scene;
            Cap cap = scene.ep->manage(*scene.dispatcher);
            std::size_t const blocks_managed = Allocation_count::live_blocks();
            Cap copy = cap;
            Hosted::Signal_transmitter(cap).submit(2);

            if (c.values_go_first) {
                cap = Cap();
                copy = Cap();
                EXPECT_EQ(Hosted::live_capabilities(), live_before);
                /* Still managed: the queued delivery needs the object. */
                EXPECT_EQ(Allocation_count::live_blocks(), blocks_managed);
                if (c.how != Withdrawal::ENTRYPOINT_DESTROYED) {
                    EXPECT_EQ(scene.ep->dispatch_pending(), 1u);
                    EXPECT_EQ(scene.dispatcher->counts, std::vector<unsigned>{2});
                }
                scene.withdraw(c.how);
            } else {
                scene.withdraw(c.how);
                /* The values still refer to it: a raise finds it withdrawn. */
                EXPECT_EQ(Hosted::references(copy), 2u);
                Hosted::Signal_transmitter(copy).submit();
                if (scene.ep) {
                    EXPECT_EQ(scene.ep->dispatch_pending(), 0u);
                }
                if (scene.dispatcher) {
                    EXPECT_TRUE(scene.dispatcher->counts.empty());
                }
                EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);
                cap = Cap();
                EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);
                copy = Cap();
                EXPECT_EQ(Hosted::live_capabilities(), live_before);
            }
            if (scene.ep) {
                EXPECT_EQ(scene.ep->managed(), 0u);
            }
        }
        EXPECT_EQ(Allocation_count::live_blocks(), blocks_before);
    }
}

/*
 * A context dissolved while its delivery is queued stays in the queue until
 * the wait comes to it: the wait then drops it, undelivered, and its object
 * goes with the last value, even before the entrypoint does.
 */
TEST(Context_lifetime, context_dissolved_while_queued_is_freed_once_the_wait_passes_it) {
    if (!Allocation_count::counting())
        GTEST_SKIP() << "operator new belongs to the sanitizer's runtime";
    Scene scene;
    Recording_dispatcher other;
    other.counts.reserve(4);
    other.threads.reserve(4);
    Cap other_cap = scene.ep->manage(other);
    std::size_t const blocks_before = Allocation_count::live_blocks();
    {
        Cap cap = scene.ep->manage(*scene.dispatcher);
        Hosted::Signal_transmitter(cap).submit();
        Hosted::Signal_transmitter(other_cap).submit(3);
        scene.ep->dissolve(*scene.dispatcher);
        Hosted::Signal_transmitter(cap).submit();
    }
    /* Queued ahead of the other context's delivery: its object is still there. */
    EXPECT_EQ(Allocation_count::live_blocks(), blocks_before + 1);
    EXPECT_EQ(scene.ep->dispatch_pending(), 1u);
    EXPECT_EQ(other.counts, std::vector<unsigned>{3});
    EXPECT_TRUE(scene.dispatcher->counts.empty());
    EXPECT_EQ(Allocation_count::live_blocks(), blocks_before);
    scene.ep->dissolve(other);
}

/*
 * The last capability value is dropped on a raiser's thread while the
 * entrypoint's thread withdraws the context: exactly one of the two frees the
 * object, and nothing is delivered. Under a sanitizer a double free, a use
 * after free or a race on the object fails the run.
 */
TEST(Context_lifetime, last_value_dropped_on_another_thread_during_withdrawal) {
    static Withdrawal const withdrawals[]{Withdrawal::DISSOLVE, Withdrawal::CONTEXT_DESTROYED,
                                          Withdrawal::ENTRYPOINT_DESTROYED};
    constexpr unsigned ROUNDS = 300;
    std::size_t const live_before = Hosted::live_capabilities();
    for (Withdrawal how : withdrawals) {
        SCOPED_TRACE(static_cast<int>(how));
        std::size_t const blocks_before = Allocation_count::live_blocks();
        for (unsigned round = 0; round < ROUNDS; ++round) {
            Scene scene;
            std::atomic<bool> go{false};
            std::thread raiser([cap = scene.ep->manage(*scene.dispatcher), &go]() mutable {
                Hosted::Signal_transmitter const transmitter(std::move(cap));
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                transmitter.submit();
                transmitter.submit();
            });
            go.store(true, std::memory_order_release);
            scene.withdraw(how);
            raiser.join();

            if (scene.ep) {
                EXPECT_EQ(scene.ep->managed(), 0u);
                EXPECT_EQ(scene.ep->dispatch_pending(), 0u);
            }
            if (scene.dispatcher) {
                EXPECT_TRUE(scene.dispatcher->counts.empty());
            }
            ASSERT_EQ(Hosted::live_capabilities(), live_before);
        }
        EXPECT_EQ(Allocation_count::live_blocks(), blocks_before);
    }
}

} // namespace
