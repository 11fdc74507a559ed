/*
 * The entrypoint's wait: polling its queue before it blocks, a raise at each
 * step of the switch from polling to blocking, and fair turns of watched
 * descriptors and signals.
 */

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "pipe_handler.h"
#include "recording_dispatcher.h"
#include <hosted/entrypoint.h>

namespace {

using namespace std::chrono_literals;
using Cap = Orbeln::Capability<Orbeln::Signal_context>;
using Step = Hosted::Entrypoint::Wait_step;

/* A generous bound for waits that must succeed; never reached when they do. */
constexpr std::chrono::milliseconds LONG_WAIT = 10s;

TEST(Entrypoint_wait, a_raise_at_each_step_from_polling_to_blocking_is_delivered) {
    struct Case {
        char const *name;
        std::chrono::microseconds poll_max;
        Step raise_at;
        std::vector<Step> steps;
        /* Whether the raise must write the wake-up descriptor. */
        bool writes;
        /* A wait for ever with nothing else watched blocks in a read instead of a poll. */
        std::chrono::milliseconds timeout = LONG_WAIT;
    };
    /* A window long enough that the raise always lands inside it, and a short one. */
    static Case const cases[]{
        {"while polling", 10s, Step::POLLING, {Step::POLLING}, false},
        {"after polling in vain",
         200us,
         Step::POLLED_IN_VAIN,
         {Step::POLLING, Step::POLLED_IN_VAIN},
         false},
        {"once declared blocked",
         200us,
         Step::BLOCKED,
         {Step::POLLING, Step::POLLED_IN_VAIN, Step::BLOCKED},
         true},
        {"once declared blocked, polling off", 0us, Step::BLOCKED, {Step::BLOCKED}, true},
        {"once declared blocked, for ever",
         200us,
         Step::BLOCKED,
         {Step::POLLING, Step::POLLED_IN_VAIN, Step::BLOCKED},
         true,
         -1ms},
        {"once declared blocked, for ever, polling off",
         0us,
         Step::BLOCKED,
         {Step::BLOCKED},
         true,
         -1ms},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Hosted::Entrypoint ep;
        Recording_dispatcher dispatcher;
        Cap const cap = ep.manage(dispatcher);
        ep.poll_max(c.poll_max);

        std::vector<Step> steps;
        ep.observe_wait([&](Step step) {
            steps.push_back(step);
            /* From another thread, complete before the waiter takes its next step. */
            if (step == c.raise_at)
                std::thread([cap] { Hosted::Signal_transmitter(cap).submit(); }).join();
        });
        std::size_t const writes_before = ep.wake_writes();
        EXPECT_TRUE(ep.wait_and_dispatch(c.timeout));
        ep.observe_wait({});

        EXPECT_EQ(dispatcher.counts, std::vector<unsigned>{1});
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(ep.wake_writes() - writes_before, c.writes ? 1u : 0u);
        ep.dissolve(dispatcher);
    }
}

TEST(Entrypoint_wait, an_idle_wait_polls_once_then_blocks_until_its_timeout) {
    Hosted::Entrypoint ep;
    ep.poll_max(100us);
    std::vector<Step> steps;
    ep.observe_wait([&](Step step) { steps.push_back(step); });
    EXPECT_FALSE(ep.wait_and_dispatch(20ms));
    EXPECT_EQ(steps, (std::vector<Step>{Step::POLLING, Step::POLLED_IN_VAIN, Step::BLOCKED}));

    /* A wait that may not block does not poll either. */
    steps.clear();
    EXPECT_FALSE(ep.wait_and_dispatch(0ms));
    EXPECT_EQ(steps, std::vector<Step>{Step::BLOCKED});
    EXPECT_EQ(ep.wake_writes(), 0u);
}

TEST(Entrypoint_wait, a_raise_while_dispatching_writes_no_wake_up) {
    Hosted::Entrypoint ep;
    Recording_dispatcher a, b;
    Cap const cap_a = ep.manage(a);
    Cap const cap_b = ep.manage(b);
    a.action = [&] { Hosted::Signal_transmitter(cap_b).submit(); };
    Hosted::Signal_transmitter(cap_a).submit();
    EXPECT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    EXPECT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    EXPECT_EQ(b.counts, std::vector<unsigned>{1});
    EXPECT_EQ(ep.wake_writes(), 0u);
    ep.dissolve(a);
    ep.dissolve(b);
}

TEST(Entrypoint_wait, poll_max_is_kept_and_zero_turns_polling_off) {
    Hosted::Entrypoint ep;
    EXPECT_EQ(ep.poll_max(), Hosted::Entrypoint::DEFAULT_POLL_MAX);
    ep.poll_max(0us);
    EXPECT_EQ(ep.poll_max(), 0us);
    std::vector<Step> steps;
    ep.observe_wait([&](Step step) { steps.push_back(step); });
    EXPECT_FALSE(ep.wait_and_dispatch(1ms));
    EXPECT_EQ(steps, std::vector<Step>{Step::BLOCKED});
}

/* A descriptor that becomes readable while the wait polls its queue is served without blocking. */
TEST(Entrypoint_wait, a_descriptor_readable_while_polling_is_served_before_the_window_ends) {
    Hosted::Entrypoint ep;
    ep.poll_max(10s);
    Pipe_handler pipe;
    ep.watch_fd(pipe.fds[0], pipe);
    std::vector<Step> steps;
    ep.observe_wait([&](Step step) {
        steps.push_back(step);
        if (step == Step::POLLING)
            std::thread([&pipe] { pipe.put(); }).join();
    });
    EXPECT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    ep.observe_wait({});
    EXPECT_EQ(pipe.calls, 1u);
    EXPECT_EQ(steps, std::vector<Step>{Step::POLLING});
    ep.unwatch_fd(pipe.fds[0]);
}

/* Pins the calling thread to one processor for its lifetime, then restores its set. */
class Pinned {
public:
    explicit Pinned(int cpu) {
        sched_getaffinity(0, sizeof(_saved), &_saved);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ok = sched_setaffinity(0, sizeof(set), &set) == 0;
    }
    ~Pinned() { sched_setaffinity(0, sizeof(_saved), &_saved); }
    Pinned(Pinned const &) = delete;
    Pinned &operator=(Pinned const &) = delete;

    bool ok = false;

private:
    cpu_set_t _saved;
};

/*
 * After a delivery raised by another thread on the waiter's own processor the
 * next wait blocks without polling, which would only keep that thread off the
 * processor; after one raised from another processor it polls again.
 */
TEST(Entrypoint_wait, no_polling_after_a_raise_from_another_thread_on_the_same_processor) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    Pinned const waiter(cpus[0]);
    ASSERT_TRUE(waiter.ok);

    Hosted::Entrypoint ep;
    ep.poll_max(100us);
    Recording_dispatcher dispatcher;
    Cap const cap = ep.manage(dispatcher);
    auto const raise_from = [&cap](int cpu) {
        std::thread([&cap, cpu] {
            Pinned const raiser(cpu);
            Hosted::Signal_transmitter(cap).submit();
        }).join();
    };
    std::vector<Step> steps;
    ep.observe_wait([&](Step step) { steps.push_back(step); });
    auto const idle_wait = [&] {
        steps.clear();
        EXPECT_FALSE(ep.wait_and_dispatch(1ms));
        return steps;
    };

    raise_from(cpus[0]);
    EXPECT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    EXPECT_EQ(idle_wait(), std::vector<Step>{Step::BLOCKED});

    /* A raise on the waiter's own thread says nothing of another thread's processor. */
    Hosted::Signal_transmitter(cap).submit();
    EXPECT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    EXPECT_EQ(idle_wait(), std::vector<Step>{Step::BLOCKED});

    if (cpus.size() > 1) {
        raise_from(cpus[1]);
        EXPECT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
        EXPECT_EQ(idle_wait(),
                  (std::vector<Step>{Step::POLLING, Step::POLLED_IN_VAIN, Step::BLOCKED}));
    }
    ep.observe_wait({});
    EXPECT_EQ(dispatcher.counts, std::vector<unsigned>(cpus.size() > 1 ? 3 : 2, 1));
    ep.dissolve(dispatcher);
}

/*
 * A client on the waiter's own processor can make its request only while the
 * polling wait gives the processor up. Each request it makes so shrinks the
 * window, until the waits block at once and leave the processor to it.
 */
TEST(Entrypoint_wait, no_polling_once_descriptors_come_from_a_thread_on_the_same_processor) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    Pinned const waiter(cpu);
    ASSERT_TRUE(waiter.ok);

    Hosted::Entrypoint ep;
    Pipe_handler pipe;
    ep.watch_fd(pipe.fds[0], pipe);
    int const go = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(go, 0);
    std::atomic<bool> asked{false};
    std::atomic<bool> finished{false};
    std::thread client([&] {
        Pinned const same(cpu);
        for (;;) {
            std::uint64_t rounds = 0;
            if (read(go, &rounds, sizeof(rounds)) != sizeof(rounds) || finished.load())
                return;
            /* Ready to run, but it runs only when the waiter lets it. */
            while (!asked.exchange(false))
                sched_yield();
            /* The client's own work before its request. */
            auto const until = std::chrono::steady_clock::now() + 20us;
            while (std::chrono::steady_clock::now() < until) {
            }
            pipe.put();
        }
    });
    std::vector<Step> steps;
    ep.observe_wait([&](Step step) {
        if (step != Step::POLLED_IN_VAIN)
            steps.push_back(step);
        asked.store(true);
    });
    constexpr unsigned ROUNDS = 64;
    for (unsigned round = 0; round < ROUNDS; ++round) {
        steps.clear();
        asked.store(false);
        std::uint64_t const one = 1;
        ASSERT_EQ(write(go, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
        EXPECT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    }
    EXPECT_EQ(steps, std::vector<Step>{Step::BLOCKED});
    ep.observe_wait({});
    finished.store(true);
    std::uint64_t const one = 1;
    EXPECT_EQ(write(go, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    client.join();
    close(go);
    EXPECT_EQ(pipe.calls, ROUNDS);
    ep.unwatch_fd(pipe.fds[0]);
}

/*
 * Signals that never stop and descriptors that stay readable: a context that
 * raises itself in each of its dispatches, pipes filled with more bytes than
 * the waits take. The journal has one letter per wait: 's' for the signal,
 * 'p', 'q' for the pipes.
 */
TEST(Entrypoint_wait, descriptors_and_signals_take_turns) {
    struct Case {
        char const *name;
        bool flood;
        unsigned pipes;
        /* The longest run of waits in which a pipe may go unserved. */
        std::size_t pipe_gap;
    };
    constexpr std::size_t TURNS = Hosted::Entrypoint::FAIR_TURNS;
    static Case const cases[]{
        {"one descriptor while signals flood", true, 1, TURNS + 1},
        {"two descriptors while signals flood", true, 2, 2 * (TURNS + 1)},
        {"two descriptors alone", false, 2, 2},
    };
    constexpr unsigned WAITS = 10 * (Hosted::Entrypoint::FAIR_TURNS + 1);
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Hosted::Entrypoint ep;
        std::string journal;
        Recording_dispatcher signal;
        Cap const cap = ep.manage(signal);
        signal.action = [&] {
            journal += 's';
            Hosted::Signal_transmitter(cap).submit();
        };
        if (c.flood)
            Hosted::Signal_transmitter(cap).submit();

        Pipe_handler pipes[2];
        for (unsigned i = 0; i < c.pipes; ++i) {
            pipes[i].action = [&journal, i] { journal += static_cast<char>('p' + i); };
            for (unsigned k = 0; k < WAITS; ++k)
                pipes[i].put();
            ep.watch_fd(pipes[i].fds[0], pipes[i]);
        }
        for (unsigned w = 0; w < WAITS; ++w)
            ASSERT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
        ASSERT_EQ(journal.size(), WAITS);

        for (unsigned i = 0; i < c.pipes; ++i) {
            char const mark = static_cast<char>('p' + i);
            std::size_t gap = 0, longest = 0;
            for (char served : journal) {
                gap = served == mark ? 0 : gap + 1;
                longest = std::max(longest, gap);
            }
            EXPECT_LE(longest, c.pipe_gap) << mark << " in " << journal;
        }
        /* While signals are pending, one is dispatched after each descriptor's handling. */
        if (c.flood) {
            for (std::size_t k = 1; k < journal.size(); ++k)
                EXPECT_FALSE(journal[k - 1] != 's' && journal[k] != 's') << journal;
        }
        for (unsigned i = 0; i < c.pipes; ++i)
            ep.unwatch_fd(pipes[i].fds[0]);
        ep.dissolve(signal);
    }
}

} // namespace
