#pragma once

#include <cstddef>
#include <cstring>

#include <util/string.h>

namespace Orbeln {

/*
 * Access to the stored fields of a string, for tests that need data which
 * breaks the well-formed rule (as memory may hold it).
 */
struct String_fields {
    template <std::size_t N>
    static char *buffer(String<N> &s) {
        return s._buffer;
    }

    template <std::size_t N>
    static std::size_t size(String<N> const &s) {
        return s._size;
    }

    /* A string holding `n` bytes of `bytes` in its buffer and the size `size`. */
    template <std::size_t N>
    static String<N> stored(char const *bytes, std::size_t n, std::size_t size) {
        String<N> s;
        std::memcpy(s._buffer, bytes, n);
        s._size = size;
        return s;
    }
};

} // namespace Orbeln
