#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Helpers on NUL-terminated 8-bit texts. Characters are compared as plain
 * bytes, with no locale. Nothing here allocates; text that does not fit is
 * cut without a report.
 */
namespace Orbeln {

/* Characters before the first NUL of `s`; 0 for a null pointer. */
inline std::size_t strlen(char const *s) {
    if (!s)
        return 0;
    std::size_t n = 0;
    while (s[n])
        n++;
    return n;
}

/*
 * Copies the text `src` into the `size` bytes at `dst`, cut to size - 1
 * characters and always terminated when `size` is at least 1. With `size` 0
 * nothing is written and `src` is not read. `src` is read no further than its
 * NUL or its first size - 1 characters.
 */
inline void copy_bounded(char *dst, char const *src, std::size_t size) {
    if (size == 0)
        return;
    std::size_t i = 0;
    for (; i + 1 < size && src[i]; i++)
        dst[i] = src[i];
    dst[i] = 0;
}

/*
 * Compares the texts `a` and `b` over at most `limit` characters: 0 when they
 * are equal there, non-zero otherwise (callers test for 0 only). Characters
 * behind a NUL are never compared, and `b` is read only at positions that `a`
 * reaches. The default limit means no limit.
 */
inline int compare_bounded(char const *a, char const *b, std::size_t limit = SIZE_MAX) {
    for (; limit > 0; a++, b++, limit--) {
        if (*a == 0 || *a != *b)
            return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
    }
    return 0;
}

} // namespace Orbeln
