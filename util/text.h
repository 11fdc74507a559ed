#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/*
 * Helpers on NUL-terminated 8-bit texts. Characters are compared as plain
 * bytes, with no locale. Nothing here allocates; text that does not fit is
 * cut without a report.
 */
namespace Orbeln {

/*
 * Characters before the first NUL of `s`; 0 for a null pointer. The
 * compiler's string length, so that the length of a literal is known when the
 * program is built.
 */
inline std::size_t strlen(char const *s) {
    return s ? __builtin_strlen(s) : 0;
}

#if defined(__SSE2__)
/*
 * The position of the first of the `n` bytes at `p` that `hits` marks, or `n`
 * when it marks none; `hits(block)` gives bit k set for a marked byte k of the
 * 16 at `block`. Never reads at or past `p + n`, nor more than `before` bytes
 * before `p`.
 *
 * 16 bytes are tested per step while 16 remain, and the last partial step is
 * a load that ends exactly at `p + n`, overlapping bytes already tested or,
 * for a range shorter than 16, the `before` bytes that may be read in front of
 * it. Returns `n + 1` when the range is too short for a load: the caller
 * tests it byte by byte.
 */
template <typename HITS>
inline std::size_t find_in_blocks(char const *p, std::size_t n, std::size_t before,
                                  HITS const &hits) {
    if (n < 16) {
        if (n + before < 16)
            return n + 1;
        /* Bit k of the load stands for position n - 16 + k: the bits below 16 - n lie before p. */
        unsigned const mask = hits(p + n - 16) >> (16 - n);
        return mask ? static_cast<std::size_t>(__builtin_ctz(mask)) : n;
    }
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        if (unsigned const mask = hits(p + i))
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    if (i == n)
        return n;
    /* The last step: bit k stands for position n - 16 + k; those below i were tested. */
    std::size_t const tested = i - (n - 16);
    if (unsigned const mask = hits(p + n - 16) >> tested)
        return i + static_cast<std::size_t>(__builtin_ctz(mask));
    return n;
}
#endif

/*
 * The position of the first of the `n` bytes at `p` that is NUL or one of
 * `Chars`, or `n` when none is. Never reads at or past `p + n`, so the bytes
 * need no terminator and may end at the edge of readable memory; the
 * `before` bytes in front of `p`, which the caller knows to be readable, may
 * be read as well.
 *
 * With SSE2, 16 bytes are tested per step (`find_in_blocks`); ranges too
 * short for a load are tested byte by byte.
 */
template <char... Chars>
inline std::size_t find_nul_or(char const *p, std::size_t n, std::size_t before = 0) {
#if defined(__SSE2__)
    std::size_t const found = find_in_blocks(p, n, before, [](char const *block) {
        __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const *>(block));
        __m128i found = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
        ((found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(Chars)))), ...);
        return static_cast<unsigned>(_mm_movemask_epi8(found));
    });
    if (found <= n)
        return found;
#else
    (void)before;
#endif
    for (std::size_t i = 0; i < n; i++)
        if (p[i] == 0 || ((p[i] == Chars) || ...))
            return i;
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

/* The value of the hexadecimal digit `c` (either case), or -1 for any other character. */
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace Orbeln
