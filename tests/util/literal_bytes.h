#pragma once

#include <cstddef>
#include <string>

/* The characters of a literal before its terminator, NULs inside it included. */
template <std::size_t N>
std::string bytes(char const (&s)[N]) {
    return std::string(s, N - 1);
}
