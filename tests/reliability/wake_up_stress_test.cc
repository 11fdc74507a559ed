/*
 * No wake-up is lost between raisers at every pace and a waiter that polls,
 * blocks and dispatches. Each paced raiser raises once and then waits until
 * its raise is dispatched before the next: a raise whose wake-up is lost
 * leaves the waiter asleep with that raiser waiting, since nobody else
 * raises its context. A flooding raiser never pauses; its raises are counted
 * in its dispatches at the end. Bounded in time; it stops by itself.
 */

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hosted/entrypoint.h>
#include <signal/signal_dispatcher_base.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto RUN = 100ms;
/* A paced raise not dispatched within this is lost. */
constexpr auto LOST_AFTER = 2s;
constexpr unsigned FLOOD_RAISES = 2000000;

/* Counts what the entrypoint delivered to it, readable from the raiser's thread. */
struct Counting_dispatcher : Orbeln::Signal_dispatcher_base {
    std::atomic<unsigned long> delivered{0};
    std::atomic<unsigned long> dispatches{0};

    void dispatch(unsigned count) override {
        dispatches.fetch_add(1, std::memory_order_relaxed);
        delivered.fetch_add(count, std::memory_order_release);
    }
};

/* How long a paced raiser pauses after its raise was dispatched. */
enum class Pace { NONE, SPIN, SHORT_SLEEP, LONG_SLEEP, RANDOM_SLEEP };

void pause(Pace pace, std::minstd_rand &random) {
    switch (pace) {
    case Pace::NONE:
        break;
    case Pace::SPIN:
        for (auto const until = Clock::now() + 1us; Clock::now() < until;) {
        }
        break;
    case Pace::SHORT_SLEEP:
        std::this_thread::sleep_for(20us);
        break;
    case Pace::LONG_SLEEP:
        std::this_thread::sleep_for(300us);
        break;
    case Pace::RANDOM_SLEEP:
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        break;
    }
}

struct Paced_raiser {
    Pace pace;
    Counting_dispatcher dispatcher;
    unsigned long raised = 0;
    unsigned long lost = 0;
};

void raise_paced(Paced_raiser &raiser, Orbeln::Capability<Orbeln::Signal_context> cap,
                 Clock::time_point until, unsigned seed) {
    Hosted::Signal_transmitter const transmitter(cap);
    std::minstd_rand random(seed);
    /* At least one raise, however late the thread starts. */
    do {
        transmitter.submit();
        ++raiser.raised;
        auto const lost_at = Clock::now() + LOST_AFTER;
        while (raiser.dispatcher.delivered.load(std::memory_order_acquire) < raiser.raised) {
            if (Clock::now() > lost_at) {
                ++raiser.lost;
                break;
            }
            std::this_thread::yield();
        }
        pause(raiser.pace, random);
    } while (Clock::now() < until && raiser.lost == 0);
}

TEST(Wake_up_stress, raisers_at_every_pace_lose_no_wake_up_whatever_the_poll_window) {
    static std::chrono::microseconds const poll_maxes[]{0us, 5us, 50us, 2000us};
    static Pace const paces[]{Pace::NONE, Pace::SPIN, Pace::SHORT_SLEEP, Pace::LONG_SLEEP,
                              Pace::RANDOM_SLEEP};
    /* Waits that may time out block in poll(); waits for ever in a read. */
    static std::chrono::milliseconds const timeouts[]{10ms, -1ms};
    for (std::chrono::milliseconds const timeout : timeouts)
        for (std::chrono::microseconds const poll_max : poll_maxes) {
            SCOPED_TRACE("poll max " + std::to_string(poll_max.count()) + " us, timeout " +
                         std::to_string(timeout.count()) + " ms");
            Hosted::Entrypoint ep;
            ep.poll_max(poll_max);

            std::vector<Paced_raiser> raisers(std::size(paces));
            std::vector<std::thread> threads;
            auto const until = Clock::now() + RUN;
            for (std::size_t i = 0; i < raisers.size(); ++i) {
                raisers[i].pace = paces[i];
                threads.emplace_back(raise_paced, std::ref(raisers[i]),
                                     ep.manage(raisers[i].dispatcher), until,
                                     static_cast<unsigned>(i + 1));
            }
            Counting_dispatcher flooded;
            std::atomic<unsigned long> flood_raised{0};
            threads.emplace_back([&, cap = ep.manage(flooded)] {
                Hosted::Signal_transmitter const transmitter(cap);
                do {
                    for (unsigned k = 0; k < 64; ++k)
                        transmitter.submit();
                    flood_raised.fetch_add(64);
                } while (Clock::now() < until && flood_raised.load() < FLOOD_RAISES);
            });

            /* Once the raisers are through, one more raise ends the last wait. */
            std::atomic<bool> done{false};
            Counting_dispatcher last;
            std::thread stopper([&, cap = ep.manage(last)] {
                for (std::thread &thread : threads)
                    thread.join();
                done.store(true);
                Hosted::Signal_transmitter(cap).submit();
            });
            while (!done.load())
                ep.wait_and_dispatch(timeout);
            stopper.join();
            while (ep.dispatch_pending() != 0) {
            }

            for (Paced_raiser const &raiser : raisers) {
                SCOPED_TRACE("pace " + std::to_string(static_cast<int>(raiser.pace)));
                EXPECT_EQ(raiser.lost, 0u) << "a wake-up was lost";
                EXPECT_EQ(raiser.dispatcher.delivered.load(), raiser.raised);
                EXPECT_GT(raiser.raised, 0u);
            }
            EXPECT_EQ(flooded.delivered.load(), flood_raised.load()) << "a raise was lost";
            std::printf("[ stress   ] timeout %lld ms, poll max %lld us: flood of %lu raises in "
                        "%lu dispatches, "
                        "paced raises %lu %lu %lu %lu %lu, %zu wake-up writes\n",
                        static_cast<long long>(timeout.count()),
                        static_cast<long long>(poll_max.count()), flood_raised.load(),
                        flooded.dispatches.load(), raisers[0].raised, raisers[1].raised,
                        raisers[2].raised, raisers[3].raised, raisers[4].raised, ep.wake_writes());
            for (Paced_raiser &raiser : raisers)
                ep.dissolve(raiser.dispatcher);
            ep.dissolve(flooded);
            ep.dissolve(last);
        }
}

} // namespace
