/*
 * Feeds a pacing object lists of yield durations and compares the resulting pace with the expected
 * one.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "yield_pacing.h"

namespace {

using namespace std::chrono_literals;
using Hosted::Yield_pacing;

TEST(Yield_pacing, backs_off_while_nobody_shares_the_processor_and_returns_when_one_does) {
    struct Case {
        char const *name;
        /* How long each yield took, in order. */
        std::vector<std::chrono::microseconds> yields;
        std::chrono::microseconds after;
    };
    // Quick yields take the pace from 2us through 4, 8 and 16. In the third row the sixth yield
    // reaches 128us and the last two must leave it there.
    static Case const cases[]{
        {"starts at the first pace", {}, 2us},
        {"a yield that came back at once doubles it", {1us}, 4us},
        {"quick yields double it up to the most", {1us, 1us, 1us, 1us, 1us, 1us, 1us, 1us}, 128us},
        {"a yield that let another thread run brings it back", {1us, 1us, 1us, 50us}, 2us},
        {"a yield of exactly a bare system call's bound counts as quick", {3us}, 4us},
        {"it backs off again after the processor was shared", {1us, 1us, 50us, 1us}, 4us},
    };
    for (Case const &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object per row, so that no backoff carries over.
        Yield_pacing pacing;
        for (std::chrono::microseconds took : c.yields)
            pacing.yielded(took);
        EXPECT_EQ(pacing.every(), c.after);
    }
}

} // namespace
