/*
 * Feeds a Hosted::Poll_window made-up waits and checks the window length it arrives at. No real
 * time passes: missed() is told how a wait ended and how long it lasted, and caught_descriptor()
 * reports a success of polling. The window moves between zero and its maximum, and limit() sets a
 * new maximum.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "poll_window.h"

namespace {

using namespace std::chrono_literals;
using Hosted::Poll_window;
using Ending = Poll_window::Ending;

struct Wait {
    Ending how;
    std::chrono::microseconds waited;
};

TEST(Poll_window, grows_for_wake_ups_within_the_maximum_and_shrinks_for_longer_waits) {
    struct Case {
        char const *name;
        std::chrono::microseconds max;
        std::vector<Wait> waits;
        std::chrono::microseconds after;
    };
    // Descriptors take 8us to 4, then 2, then off, as 1 is below the smallest step of 2. In the
    // last row the window is off after two descriptors, and three signals raise it to 2, 4 and 7,
    // since 8 would pass the maximum.
    static Case const cases[]{
        {"starts at the maximum", 50us, {}, 50us},
        {"off stays off", 0us, {{Ending::SIGNAL, 10us}, {Ending::DESCRIPTOR, 10us}}, 0us},
        {"a wait past the maximum halves it", 40us, {{Ending::SIGNAL, 41us}}, 20us},
        {"a timeout past the maximum halves it", 40us, {{Ending::TIMEOUT, 1000us}}, 20us},
        {"a timeout within it leaves it", 40us, {{Ending::TIMEOUT, 30us}}, 40us},
        {"a descriptor halves it", 40us, {{Ending::DESCRIPTOR, 5us}}, 20us},
        {"below the smallest step it is off",
         8us,
         {{Ending::DESCRIPTOR, 1us}, {Ending::DESCRIPTOR, 1us}, {Ending::DESCRIPTOR, 1us}},
         0us},
        {"from off a signal within the maximum grows it by the smallest step",
         8us,
         {{Ending::DESCRIPTOR, 1us},
          {Ending::DESCRIPTOR, 1us},
          {Ending::DESCRIPTOR, 1us},
          {Ending::SIGNAL, 7us}},
         2us},
        {"then it doubles, up to the maximum",
         7us,
         {{Ending::DESCRIPTOR, 1us},
          {Ending::DESCRIPTOR, 1us},
          {Ending::SIGNAL, 5us},
          {Ending::SIGNAL, 5us},
          {Ending::SIGNAL, 5us}},
         7us},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        Poll_window window(c.max);
        for (Wait const &wait : c.waits)
            window.missed(wait.how, wait.waited);
        EXPECT_EQ(window.current(), c.after);
        EXPECT_EQ(window.max(), c.max);
    }
}

/* Descriptors that polling caught undo the halvings of those that came while it yielded. */
TEST(Poll_window, a_descriptor_caught_while_polling_doubles_it_up_to_the_maximum) {
    Poll_window window(40us);
    window.missed(Ending::DESCRIPTOR, 1us);
    window.missed(Ending::DESCRIPTOR, 1us);
    EXPECT_EQ(window.current(), 10us);
    window.caught_descriptor();
    EXPECT_EQ(window.current(), 20us);
    // The first call reaches 40us and the second must stay there.
    window.caught_descriptor();
    window.caught_descriptor();
    EXPECT_EQ(window.current(), 40us);
}

TEST(Poll_window, a_new_maximum_restarts_the_window_there) {
    Poll_window window(40us);
    window.missed(Ending::DESCRIPTOR, 1us);
    // The window jumps from 20us straight to 100us, without doubling its way up.
    window.limit(100us);
    EXPECT_EQ(window.current(), 100us);
    // A negative maximum counts as zero, which turns the window off.
    window.limit(-5us);
    EXPECT_EQ(window.max(), 0us);
    EXPECT_EQ(window.current(), 0us);
}

} // namespace
