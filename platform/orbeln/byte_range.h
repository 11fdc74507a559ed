#pragma once

#include <cstddef>

namespace Orbeln {

/* A writable buffer owned by the caller: its first byte and its size. */
struct Byte_range_ptr {
    char *start;
    std::size_t num_bytes;
};

/* A read-only buffer owned by the caller: its first byte and its size. */
struct Const_byte_range_ptr {
    char const *start;
    std::size_t num_bytes;
};

} // namespace Orbeln
