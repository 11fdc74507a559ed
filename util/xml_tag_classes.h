#pragma once

#include <cstddef>
#include <cstdint>

#include <util/xml_attribute.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

/*
 * The classes of the bytes of a start tag, 64 at a time and a bit per byte:
 * what the node's search for the end of its start tag and the attribute
 * lookup ask of each byte, computed by one classification that both share.
 */
namespace Orbeln {

/* Of up to 64 bytes of a start tag: bit k stands for byte k; bits behind the bytes are 0. */
struct Tag_block_classes {
    std::uint64_t whitespace;    /* tab, newline, space */
    std::uint64_t identifier;    /* may stand after the first character of an identifier */
    std::uint64_t quotes;        /* '"' */
    std::uint64_t nuls;          /* NUL */
    std::uint64_t outside_stops; /* '<', '>' and the apostrophe */
};

/* The class bits of each byte value below 128; bytes from 128 on are in no class. */
struct Tag_class_table {
    enum Bit : std::uint8_t {
        WHITESPACE = 1,
        IDENTIFIER = 2,
        QUOTE = 4,
        NUL = 8,
        OUTSIDE_STOP = 16,
    };

    alignas(64) std::uint8_t of[128]{};

    constexpr Tag_class_table() {
        for (int c = 1; c < 128; c++)
            if (xml_identifier_classes.of[c] != Xml_identifier_classes::NEVER)
                of[c] = IDENTIFIER;
        of[static_cast<unsigned char>('\t')] = of[static_cast<unsigned char>('\n')] =
            of[static_cast<unsigned char>(' ')] = WHITESPACE;
        of[static_cast<unsigned char>('"')] = QUOTE;
        of[0] = NUL;
        of[static_cast<unsigned char>('<')] = of[static_cast<unsigned char>('>')] =
            of[static_cast<unsigned char>('\'')] = OUTSIDE_STOP;
    }
};

inline constexpr Tag_class_table tag_class_table{};

/* Whether `c` is whitespace in a start tag: tab, newline or space. */
inline bool is_tag_whitespace(char c) {
    constexpr std::uint64_t whitespace = 1ull << '\t' | 1ull << '\n' | 1ull << ' ';
    return static_cast<unsigned char>(c) <= ' ' &&
           (whitespace >> static_cast<unsigned char>(c) & 1);
}

#if defined(__x86_64__)

/*
 * Whether this processor classifies 64 bytes in one step: AVX-512 with byte
 * operations (BW) and byte permutes (VBMI). Asked once; on any other
 * processor the callers keep their 16-byte SSE2 scans.
 */
inline bool tag_blocks_by_vector() {
    static bool const supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
    }();
    return supported;
}

/* The instruction set of the functions that classify by vector and of their callers. */
#define ORBELN_TAG_VECTOR_TARGET gnu::target("avx512f,avx512bw,avx512vbmi,bmi,bmi2,pclmul")

/*
 * The bytes of a classification that are in the class `bit`. The bit is
 * tested against a constant in memory, which the test takes as its operand,
 * so no register holds it between classifications.
 */
[[ORBELN_TAG_VECTOR_TARGET]] inline std::uint64_t bytes_in_class(__m512i classes,
                                                                 Tag_class_table::Bit bit) {
    struct Bits {
        alignas(64) std::uint8_t of[64];

        constexpr explicit Bits(std::uint8_t b) : of{} {
            for (std::uint8_t &byte : of)
                byte = b;
        }
    };
    static constexpr Bits bits[] = {
        Bits(Tag_class_table::WHITESPACE),   Bits(Tag_class_table::IDENTIFIER),
        Bits(Tag_class_table::QUOTE),        Bits(Tag_class_table::NUL),
        Bits(Tag_class_table::OUTSIDE_STOP),
    };
    return _mm512_test_epi8_mask(classes, _mm512_load_si512(bits[__builtin_ctz(bit)].of));
}

/*
 * The classes of the `n` bytes at `p`, 1 <= n <= 64: one masked load, which
 * reads none of the 64 - n bytes behind them, and one permute through the
 * table of the bytes below 128. Only with `tag_blocks_by_vector()`.
 */
[[ORBELN_TAG_VECTOR_TARGET]] inline Tag_block_classes classify_tag_block(char const *p,
                                                                         std::size_t n) {
    __mmask64 const present = _bzhi_u64(~0ull, unsigned(n));
    __m512i const bytes = _mm512_maskz_loadu_epi8(present, p);
    __mmask64 const ascii = _kandn_mask64(_mm512_movepi8_mask(bytes), present);
    __m512i const classes =
        _mm512_maskz_permutex2var_epi8(ascii, _mm512_load_si512(tag_class_table.of), bytes,
                                       _mm512_load_si512(tag_class_table.of + 64));
    return {bytes_in_class(classes, Tag_class_table::WHITESPACE),
            bytes_in_class(classes, Tag_class_table::IDENTIFIER),
            bytes_in_class(classes, Tag_class_table::QUOTE),
            bytes_in_class(classes, Tag_class_table::NUL),
            bytes_in_class(classes, Tag_class_table::OUTSIDE_STOP)};
}

#endif

} // namespace Orbeln
