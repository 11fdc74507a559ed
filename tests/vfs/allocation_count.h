#pragma once

#include <cstddef>

#include <gtest/gtest.h>

/*
 * Counts calls of the global operator new in this test binary, which
 * replaces it. ThreadSanitizer's runtime defines operator new itself, so
 * builds with it count nothing and check nothing (COUNT_GLOBAL_NEWS is 0).
 */
std::size_t global_news();

/* Tells whether operator new was called since the probe was made. */
class Allocation_probe {
public:
    void expect_none() const {
        if (COUNT_GLOBAL_NEWS) {
            EXPECT_EQ(global_news() - _start, 0u) << "calls of the global operator new";
        }
    }

private:
    std::size_t _start = global_news();
};
