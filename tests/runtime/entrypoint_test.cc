/*
 * Tests how an entrypoint queues, merges and delivers signals to the contexts it manages, and how
 * it serves watched descriptors in the same wait. A raise through a capability queues its context;
 * further raises before delivery add to the pending count, and the entrypoint's thread later
 * dispatches the sum. Tests drive this with `wait_and_dispatch`, which serves one event per call,
 * or `dispatch_pending`, which serves the signals queued when it began. The recording dispatchers
 * keep each delivery's count, so lost or doubled raises show up in the sums. Withdrawal is covered
 * by dissolving and by destroying either side.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "fault_cases.h"
#include "pipe_handler.h"
#include "recording_dispatcher.h"
#include <hosted/capabilities.h>
#include <hosted/entrypoint.h>
#include <orbeln/exception.h>

namespace {

using namespace std::chrono_literals;
using Cap = Orbeln::Capability<Orbeln::Signal_context>;

/* A generous bound for waits that must succeed; never reached when they do. */
constexpr auto LONG_WAIT = 10s;

class Entrypoint_test : public ::testing::Test {
protected:
    Hosted::Entrypoint ep;
    Recording_dispatcher a, b;

    // Both are dissolved whatever the test did, even if it managed only one of them or dissolved
    // it itself. The body runs before the members are destroyed, so entrypoint and dispatchers
    // still exist here.
    ~Entrypoint_test() override {
        ep.dissolve(a);
        ep.dissolve(b);
    }
};

TEST_F(Entrypoint_test, raise_from_another_thread_is_delivered_on_the_entrypoint_thread) {
    Cap cap = ep.manage(a);
    // The lambda holds its own copy of the capability, so the record stays referenced for as long
    // as the raiser may use it.
    std::thread raiser([cap] { Hosted::Signal_transmitter(cap).submit(); });

    ASSERT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    raiser.join();

    ASSERT_EQ(a.counts, std::vector<unsigned>{1});
    EXPECT_EQ(a.threads[0], std::this_thread::get_id());
    EXPECT_TRUE(b.counts.empty());
    EXPECT_EQ(ep.dispatches(), 1u);
}

TEST_F(Entrypoint_test, raises_while_pending_merge_into_one_delivery) {
    constexpr unsigned THREADS = 4, RAISES = 1000;
    Cap cap = ep.manage(a);
    std::vector<std::thread> raisers;
    for (unsigned t = 0; t < THREADS; ++t)
        raisers.emplace_back([cap, t] {
            Hosted::Signal_transmitter transmitter(cap);
            for (unsigned i = 0; i < RAISES; ++i)
                transmitter.submit(t + 1);
        });
    for (std::thread &raiser : raisers)
        raiser.join();

    // No delivery runs before all raisers are joined, so every raise lands in the same pending
    // count: 1000 raises each of 1, 2, 3 and 4 arrive as a single 10000.
    EXPECT_EQ(ep.dispatch_pending(), 1u);
    EXPECT_EQ(a.counts, std::vector<unsigned>{RAISES * (1 + 2 + 3 + 4)});
    EXPECT_EQ(ep.dispatch_pending(), 0u);
}

TEST_F(Entrypoint_test, raises_during_delivery_add_up_to_the_raises_made) {
    constexpr unsigned THREADS = 4, RAISES = 2000;
    Cap cap_a = ep.manage(a);
    Cap cap_b = ep.manage(b);
    std::vector<std::thread> raisers;
    // Odd threads raise `a` and even ones `b`, two threads each, so either context is owed 4 / 2 *
    // 2000 = 4000.
    for (unsigned t = 0; t < THREADS; ++t)
        raisers.emplace_back([cap = t % 2 ? cap_a : cap_b] {
            Hosted::Signal_transmitter transmitter(cap);
            for (unsigned i = 0; i < RAISES; ++i)
                transmitter.submit();
        });

    unsigned const expected = THREADS / 2 * RAISES;
    // How raises split into deliveries depends on timing, so the loop runs until the sums are
    // reached. A lost raise would leave a sum short, and the wait would then time out and fail the
    // test.
    while (a.total() < expected || b.total() < expected)
        ASSERT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    for (std::thread &raiser : raisers)
        raiser.join();

    EXPECT_EQ(ep.dispatch_pending(), 0u);
    EXPECT_EQ(a.total(), expected);
    EXPECT_EQ(b.total(), expected);
    // Merging makes the number of deliveries unpredictable, but each one must be counted once by
    // the entrypoint and recorded once by a dispatcher.
    EXPECT_EQ(ep.dispatches(), a.counts.size() + b.counts.size());
}

TEST_F(Entrypoint_test, delivers_contexts_in_the_order_they_were_raised) {
    Cap cap_a = ep.manage(a);
    Cap cap_b = ep.manage(b);
    std::vector<char> order;
    a.action = [&] { order.push_back('a'); };
    b.action = [&] { order.push_back('b'); };

    // The second raise of `b` merges into its pending entry and keeps that entry's place: `b` is
    // delivered first with count 2, then `a`, and a third wait finds nothing.
    Hosted::Signal_transmitter(cap_b).submit();
    Hosted::Signal_transmitter(cap_a).submit();
    Hosted::Signal_transmitter(cap_b).submit();

    EXPECT_TRUE(ep.wait_and_dispatch(0ms));
    EXPECT_TRUE(ep.wait_and_dispatch(0ms));
    EXPECT_FALSE(ep.wait_and_dispatch(0ms));
    EXPECT_EQ(order, (std::vector<char>{'b', 'a'}));
    EXPECT_EQ(b.counts, std::vector<unsigned>{2});
}

/*
 * Raises, dissolves and deliveries over four contexts, written as a script:
 * a letter raises that context, "-x" dissolves x, "." delivers one signal.
 * The deliveries are written as the context's letter and count.
 */
TEST(Entrypoint_order, deliveries_follow_the_first_raise_of_each_pending_context) {
    // In "ab.ab" the dot delivers a1 while `b` stays queued; the next `a` queues behind `b`, and
    // the next `b` merges, giving "a1 b2 a1". In "cad-ab" dissolving `a` removes it from the
    // middle, so `c`, `d` and the later `b` follow in order.
    struct Case {
        char const *script;
        char const *delivered;
    };
    static Case const cases[]{
        {"abcd", "a1 b1 c1 d1"}, {"dcba", "d1 c1 b1 a1"},
        {"cadc", "c2 a1 d1"},    {"cad-ab", "c1 d1 b1"},
        {"cad-cb", "a1 d1 b1"},  {"cad-db", "c1 a1 b1"},
        {"a-ab", "b1"},          {"ab.ab", "a1 b2 a1"},
        {"ab.a.", "a1 b1 a1"},   {"abc..a-cb", "a1 b1 a1 b1"},
        {"ab-a-b", ""},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.script);
        Hosted::Entrypoint ep;
        std::string delivered;
        Recording_dispatcher dispatchers[4];
        Cap caps[4];
        for (int i = 0; i < 4; ++i) {
            caps[i] = ep.manage(dispatchers[i]);
            // Relies on the dispatcher recording the count before it runs the action, since
            // `back()` is read as the count of the current delivery.
            dispatchers[i].action = [&, i] {
                delivered += delivered.empty() ? "" : " ";
                delivered += static_cast<char>('a' + i);
                delivered += std::to_string(dispatchers[i].counts.back());
            };
        }
        for (char const *op = c.script; *op; ++op) {
            if (*op == '.')
                EXPECT_TRUE(ep.wait_and_dispatch(0ms));
            else if (*op == '-')
                ep.dissolve(dispatchers[*++op - 'a']);
            else
                Hosted::Signal_transmitter(caps[*op - 'a']).submit();
        }
        // Delivers what the script left queued; scripts without a dot get all their deliveries
        // here.
        while (ep.wait_and_dispatch(0ms))
            ;
        EXPECT_EQ(delivered, c.delivered);
        // Some contexts were already dissolved by the script; dissolving them again must leave the
        // managed count at zero.
        for (Recording_dispatcher &dispatcher : dispatchers)
            ep.dissolve(dispatcher);
        EXPECT_EQ(ep.managed(), 0u);
    }
}

/*
 * More contexts pending at once than the queue keeps in its ring: those
 * beyond it wait on its overflow list, and order, merging and withdrawal
 * hold across the two.
 */
TEST(Entrypoint_order, contexts_beyond_the_ring_keep_their_order_merges_and_withdrawals) {
    constexpr unsigned CONTEXTS = 1000;
    Hosted::Entrypoint ep;
    // Sized once and never grown: the entrypoint and the actions refer to the elements, so a
    // reallocation would leave them pointing at freed storage.
    std::vector<Recording_dispatcher> dispatchers(CONTEXTS);
    std::vector<Cap> caps;
    std::vector<std::pair<unsigned, unsigned>> delivered;
    for (unsigned i = 0; i < CONTEXTS; ++i) {
        caps.push_back(ep.manage(dispatchers[i]));
        dispatchers[i].action = [&, i] { delivered.emplace_back(i, dispatchers[i].counts.back()); };
    }
    auto const raise = [&](unsigned i, unsigned count) {
        Hosted::Signal_transmitter(caps[i]).submit(count);
    };

    for (unsigned i = 0; i < CONTEXTS; ++i)
        raise(i, 1);
    // Every seventh context is still pending, so its count becomes 1 + 2 = 3 without losing its
    // place.
    for (unsigned i = 0; i < CONTEXTS; i += 7)
        raise(i, 2);
    std::vector<std::pair<unsigned, unsigned>> first;
    for (unsigned i = 0; i < CONTEXTS; ++i) {
        // Removes contexts 3, 8, 13 and so on, 200 of the 1000, from all over the queue. `first`
        // keeps the other 800 in raise order with the counts they should have by now.
        if (i % 5 == 3)
            ep.dissolve(dispatchers[i]);
        else
            first.emplace_back(i, i % 7 == 0 ? 3 : 1);
    }
    /* Half of them delivered; then every context raised once more. */
    std::size_t const half = first.size() / 2;
    // Delivers the first 400 survivors, which leaves context 500 at the head of the queue.
    for (std::size_t k = 0; k < half; ++k)
        ASSERT_TRUE(ep.wait_and_dispatch(0ms));
    // Dissolved contexts are raised too; they are absent from `expected`, so any delivery to them
    // fails the comparison.
    for (unsigned i = 0; i < CONTEXTS; ++i)
        raise(i, 1);
    while (ep.wait_and_dispatch(0ms)) {
    }

    /* The pending ones merged the last raise; the delivered ones queued again, behind them. */
    std::vector<std::pair<unsigned, unsigned>> expected(first.begin(), first.begin() + half);
    // Still pending, these gain one on top of what they had: context 500 arrives with 1 + 1 = 2,
    // context 504, a multiple of seven, with 3 + 1 = 4.
    for (std::size_t k = half; k < first.size(); ++k)
        expected.emplace_back(first[k].first, first[k].second + 1);
    for (std::size_t k = 0; k < half; ++k)
        expected.emplace_back(first[k].first, 1);
    EXPECT_EQ(delivered, expected);
    for (Recording_dispatcher &dispatcher : dispatchers)
        ep.dissolve(dispatcher);
    EXPECT_EQ(ep.managed(), 0u);
}

/* Many threads raising many contexts while the entrypoint delivers: every raise arrives once. */
TEST(Entrypoint_order, raises_to_more_contexts_than_the_ring_holds_all_arrive) {
    constexpr unsigned CONTEXTS = 600, THREADS = 4, ROUNDS = 20;
    Hosted::Entrypoint ep;
    std::vector<Recording_dispatcher> dispatchers(CONTEXTS);
    std::vector<Cap> caps;
    for (Recording_dispatcher &dispatcher : dispatchers)
        caps.push_back(ep.manage(dispatcher));
    std::vector<std::thread> raisers;
    for (unsigned t = 0; t < THREADS; ++t)
        raisers.emplace_back([&caps, t] {
            // The offset starts the threads at contexts 0, 97, 194 and 291, so they raise
            // different contexts at the same moment while each still covers all 600 in every
            // round.
            for (unsigned round = 0; round < ROUNDS; ++round)
                for (std::size_t i = 0; i < caps.size(); ++i)
                    Hosted::Signal_transmitter(caps[(i + t * 97) % caps.size()]).submit();
        });
    // Needs no lock: the dispatchers' counts change only in deliveries, which run on this same
    // thread; the raisers never touch them.
    auto const total = [&] {
        unsigned sum = 0;
        for (Recording_dispatcher const &dispatcher : dispatchers)
            sum += dispatcher.total();
        return sum;
    };
    // Waits for 600 * 4 * 20 = 48000 raises in however many deliveries they merge into.
    while (total() < CONTEXTS * THREADS * ROUNDS)
        ASSERT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    for (std::thread &raiser : raisers)
        raiser.join();
    EXPECT_EQ(ep.dispatch_pending(), 0u);
    // The grand total alone could hide a raise credited to the wrong context, so each must have
    // exactly 4 * 20 = 80.
    for (Recording_dispatcher const &dispatcher : dispatchers)
        EXPECT_EQ(dispatcher.total(), THREADS * ROUNDS);
    for (Recording_dispatcher &dispatcher : dispatchers)
        ep.dissolve(dispatcher);
}

TEST_F(Entrypoint_test, nothing_is_delivered_after_dissolve) {
    struct Case {
        char const *name;
        bool raise_before, raise_after;
    };
    static Case const cases[]{
        {"raise queued before dissolve", true, false},
        {"raise through a copy after dissolve", false, true},
        {"both", true, true},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const live_before = Hosted::live_capabilities();
        // Declared outside the inner block so that it outlives the dispatcher and keeps the record
        // referenced for a raise after the dissolve.
        Cap copy;
        {
            auto dispatcher = std::make_unique<Recording_dispatcher>();
            Cap cap = ep.manage(*dispatcher);
            copy = cap;
            if (c.raise_before)
                Hosted::Signal_transmitter(cap).submit(3);
            ep.dissolve(*dispatcher);
            EXPECT_EQ(ep.managed(), 0u);
            EXPECT_TRUE(dispatcher->counts.empty());
        }
        /* The dispatcher is gone; its record is not. */
        if (c.raise_after)
            Hosted::Signal_transmitter(copy).submit();
        EXPECT_EQ(ep.dispatch_pending(), 0u);
        EXPECT_FALSE(ep.wait_and_dispatch(0ms));
        // The entrypoint is shared by all cases, so this count staying at zero covers the earlier
        // ones as well.
        EXPECT_EQ(ep.dispatches(), 0u);
        copy = Cap();
        EXPECT_EQ(Hosted::live_capabilities(), live_before);
    }
}

TEST_F(Entrypoint_test, dissolve_of_one_context_keeps_the_others_queued) {
    Cap cap_a = ep.manage(a);
    Cap cap_b = ep.manage(b);
    Hosted::Signal_transmitter(cap_a).submit();
    Hosted::Signal_transmitter(cap_b).submit();
    ep.dissolve(a);
    // Only real deliveries are counted: the entry of `a`, queued first, is passed over and adds
    // nothing.
    EXPECT_EQ(ep.dispatch_pending(), 1u);
    EXPECT_TRUE(a.counts.empty());
    EXPECT_EQ(b.counts, std::vector<unsigned>{1});
}

TEST_F(Entrypoint_test, wait_times_out_when_nothing_comes) {
    Cap cap = ep.manage(a);
    EXPECT_FALSE(ep.wait_and_dispatch(0ms));
    EXPECT_FALSE(ep.wait_and_dispatch(20ms));
    EXPECT_EQ(ep.dispatch_pending(), 0u);
    EXPECT_TRUE(a.counts.empty());
}

TEST_F(Entrypoint_test, raise_after_the_last_wait_wakes_the_next_wait) {
    Cap cap = ep.manage(a);
    EXPECT_FALSE(ep.wait_and_dispatch(0ms));
    // Joined before the wait starts, so the raise has already happened and the wait must notice it
    // without a new wake-up.
    std::thread([cap] { Hosted::Signal_transmitter(cap).submit(); }).join();
    // A negative timeout waits for ever; a raise that went unnoticed would hang the test here.
    EXPECT_TRUE(ep.wait_and_dispatch(-1ms));
    EXPECT_EQ(a.counts, std::vector<unsigned>{1});
}

TEST_F(Entrypoint_test, wake_up_for_a_dissolved_context_does_not_end_the_wait) {
    Cap cap_a = ep.manage(a);
    Cap cap_b = ep.manage(b);
    // Raising and then dissolving `a` leaves the wait a reason to wake but nothing to deliver. It
    // must carry on until `b` is raised about 20 ms later, not return false early or count `a`.
    Hosted::Signal_transmitter(cap_a).submit();
    ep.dissolve(a);
    std::thread raiser([cap_b] {
        std::this_thread::sleep_for(20ms);
        Hosted::Signal_transmitter(cap_b).submit();
    });
    EXPECT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    raiser.join();
    EXPECT_TRUE(a.counts.empty());
    EXPECT_EQ(b.counts, std::vector<unsigned>{1});
}

TEST_F(Entrypoint_test, raise_during_its_own_dispatch_queues_it_again) {
    Cap cap = ep.manage(a);
    a.action = [&] {
        // Raises only from the first delivery; without the condition each dispatch would queue
        // another one and the final check for an empty queue would fail.
        if (a.counts.size() == 1)
            Hosted::Signal_transmitter(cap).submit(5);
    };
    Hosted::Signal_transmitter(cap).submit();

    /* Only what was pending when the call began. */
    EXPECT_EQ(ep.dispatch_pending(), 1u);
    // The raise of 5 made inside the first delivery was left for this call, as a separate
    // delivery, not merged into the count of 1 already being dispatched.
    EXPECT_EQ(ep.dispatch_pending(), 1u);
    EXPECT_EQ(a.counts, (std::vector<unsigned>{1, 5}));
    EXPECT_EQ(ep.dispatch_pending(), 0u);
}

TEST_F(Entrypoint_test, dispatch_may_wait_for_another_context_inside) {
    Cap cap_a = ep.manage(a);
    Cap cap_b = ep.manage(b);
    bool inner_dispatched = false;
    a.action = [&] {
        // The join makes sure `b` is queued before the nested wait, which runs inside the dispatch
        // of `a` and so needs the entrypoint to be re-entrant here.
        std::thread([cap_b] { Hosted::Signal_transmitter(cap_b).submit(); }).join();
        inner_dispatched = ep.wait_and_dispatch(LONG_WAIT);
    };
    Hosted::Signal_transmitter(cap_a).submit();

    EXPECT_TRUE(ep.wait_and_dispatch(0ms));
    EXPECT_TRUE(inner_dispatched);
    EXPECT_EQ(a.counts, std::vector<unsigned>{1});
    EXPECT_EQ(b.counts, std::vector<unsigned>{1});
    EXPECT_EQ(ep.dispatches(), 2u);
}

TEST_F(Entrypoint_test, dispatch_may_dissolve_its_own_context) {
    Cap cap = ep.manage(a);
    // The context is withdrawn while its own dispatch is still running. That delivery counts as
    // usual, and the raise made afterwards finds the context withdrawn.
    a.action = [&] { ep.dissolve(a); };
    Hosted::Signal_transmitter(cap).submit();
    EXPECT_EQ(ep.dispatch_pending(), 1u);
    Hosted::Signal_transmitter(cap).submit();
    EXPECT_EQ(ep.dispatch_pending(), 0u);
    EXPECT_EQ(a.counts, std::vector<unsigned>{1});
}

TEST_F(Entrypoint_test, raise_of_zero_delivers_nothing) {
    Cap cap = ep.manage(a);
    // A raise of zero must not queue the context at all, or the dispatcher would be called with a
    // count of 0.
    Hosted::Signal_transmitter(cap).submit(0);
    EXPECT_EQ(ep.dispatch_pending(), 0u);
}

TEST_F(Entrypoint_test, watched_descriptor_calls_its_handler) {
    Pipe_handler pipe;
    ep.watch_fd(pipe.fds[0], pipe);
    EXPECT_FALSE(ep.wait_and_dispatch(0ms));

    std::thread([&] { pipe.put(); }).join();
    EXPECT_TRUE(ep.wait_and_dispatch(LONG_WAIT));
    EXPECT_EQ(pipe.calls, 1u);
    // Handling a descriptor makes the wait return true but is not a signal dispatch, so this
    // counter stays at zero.
    EXPECT_EQ(ep.dispatches(), 0u);

    ep.unwatch_fd(pipe.fds[0]);
    // The byte makes the pipe readable again, but with the descriptor no longer watched the wait
    // must neither return true nor call the handler.
    pipe.put();
    EXPECT_FALSE(ep.wait_and_dispatch(0ms));
    EXPECT_EQ(pipe.calls, 1u);
}

TEST_F(Entrypoint_test, signals_and_descriptors_share_the_wait) {
    Pipe_handler pipe;
    ep.watch_fd(pipe.fds[0], pipe);
    Cap cap = ep.manage(a);
    pipe.put();
    Hosted::Signal_transmitter(cap).submit();

    // Both events are ready and each wait serves one of them. Which comes first is left open: only
    // the totals are checked.
    EXPECT_TRUE(ep.wait_and_dispatch(0ms));
    EXPECT_TRUE(ep.wait_and_dispatch(0ms));
    EXPECT_FALSE(ep.wait_and_dispatch(0ms));
    EXPECT_EQ(a.counts, std::vector<unsigned>{1});
    EXPECT_EQ(pipe.calls, 1u);
    ep.unwatch_fd(pipe.fds[0]);
}

TEST_F(Entrypoint_test, manage_fault_fires_at_the_nth_and_registers_nothing) {
    for (Fault_case const &c : fault_cases) {
        SCOPED_TRACE(c.name);
        std::size_t const live_before = Hosted::live_capabilities();
        // At most one `manage` call precedes the one expected to fail, so the test fits faults set
        // for the first or second call: with n = 1 `b` is the first call, with n = 2 `a` succeeds
        // first.
        ep.fail_manage(c.n, c.fault);
        Cap first;
        if (c.n > 1)
            first = ep.manage(a);
        std::size_t const managed_before = ep.managed();
        expect_fault(c.fault, [&] { ep.manage(b); });
        EXPECT_EQ(ep.managed(), managed_before);
        // The comparison adds 1 when `first` holds a record, so the failed call itself must leave
        // no live capability behind.
        EXPECT_EQ(Hosted::live_capabilities(), live_before + (c.n > 1));

        /* Once only: the next one succeeds. */
        Cap cap = ep.manage(b);
        EXPECT_TRUE(cap.valid());
        // Both are dissolved so that the next case starts with nothing managed, even when this one
        // never managed `a`.
        ep.dissolve(a);
        ep.dissolve(b);
    }
}

TEST(Entrypoint, destroyed_with_contexts_managed_withdraws_them) {
    std::size_t const live_before = Hosted::live_capabilities();
    Recording_dispatcher dispatcher;
    Cap cap;
    {
        // Destroyed at the end of this block with a raise still queued; that raise must be
        // discarded, and the dispatcher must not be called.
        Hosted::Entrypoint ep;
        cap = ep.manage(dispatcher);
        Hosted::Signal_transmitter(cap).submit();
    }
    /* Raising through the surviving record does nothing. */
    Hosted::Signal_transmitter(cap).submit();
    EXPECT_TRUE(dispatcher.counts.empty());
    // The record now lives on through `cap` alone, which is what lets the raise above reach it
    // after the entrypoint is gone.
    EXPECT_EQ(Hosted::live_capabilities(), live_before + 1);
    cap = Cap();
    EXPECT_EQ(Hosted::live_capabilities(), live_before);
}

TEST(Entrypoint, context_destroyed_while_managed_withdraws_itself) {
    Hosted::Entrypoint ep;
    Cap cap;
    {
        // Leaves scope while managed and with a raise queued. Its destruction must take it off the
        // entrypoint, or the later `dispatch_pending` would call into a destroyed object.
        Recording_dispatcher dispatcher;
        cap = ep.manage(dispatcher);
        Hosted::Signal_transmitter(cap).submit();
        EXPECT_EQ(ep.managed(), 1u);
    }
    EXPECT_EQ(ep.managed(), 0u);
    Hosted::Signal_transmitter(cap).submit();
    EXPECT_EQ(ep.dispatch_pending(), 0u);
}

} // namespace
