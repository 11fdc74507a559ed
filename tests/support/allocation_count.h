#pragma once

#include <cstddef>

#include <gtest/gtest.h>

/*
 * What the global operator new of a test program has handed out. A test
 * binary that links this library replaces operator new and delete with
 * counting ones, and everything it links (the runtime included) allocates
 * through them. Thread-safe. ThreadSanitizer's runtime defines the
 * operators itself: there nothing is counted, and the allocation checks
 * rest on the other builds.
 */
namespace Allocation_count {

/* Whether this program's operator new is the counting one. */
bool counting();

/* Calls of operator new so far. */
std::size_t news();

/* Blocks allocated and not yet freed. */
std::size_t live_blocks();

/* Size asked for by the most recent allocation. */
std::size_t last_size();

/*
 * Makes the nth call of operator new from now (1 = the next one) throw
 * std::bad_alloc, once; 0 disarms. Only where `counting()` holds.
 */
void fail_nth_new(std::size_t n);

} // namespace Allocation_count

/* Tells whether operator new was called since the probe was made. */
class Allocation_probe {
public:
    void expect_none() const {
        if (Allocation_count::counting()) {
            EXPECT_EQ(Allocation_count::news() - _start, 0u) << "calls of the global operator new";
        }
    }

private:
    std::size_t _start = Allocation_count::news();
};
