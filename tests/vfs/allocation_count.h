#pragma once

#include <cstddef>

/*
 * Counts calls of the global operator new in this test binary, which
 * replaces it. A probe tells how many happened since it was made.
 */
std::size_t global_news();

class Allocation_probe {
public:
    std::size_t news() const { return global_news() - _start; }

private:
    std::size_t _start = global_news();
};
