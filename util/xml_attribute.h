#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <orbeln/byte_range.h>
#include <orbeln/exception.h>
#include <util/text.h>
#include <util/token.h>

namespace Orbeln {

/*
 * Where each byte may stand in an identifier: letters (ASCII), '_' and ':'
 * anywhere; '-', '.' and digits after the first character; nothing else. A
 * table, so the scanner's inner loop makes one look-up per character.
 */
struct Xml_identifier_classes {
    enum Class : std::uint8_t { NEVER, ANYWHERE, AFTER_FIRST };

    Class of[256]{};

    constexpr Xml_identifier_classes() {
        for (int c = 'A'; c <= 'Z'; c++)
            of[c] = of[c - 'A' + 'a'] = ANYWHERE;
        of[static_cast<unsigned char>('_')] = of[static_cast<unsigned char>(':')] = ANYWHERE;
        for (int c = '0'; c <= '9'; c++)
            of[c] = AFTER_FIRST;
        of[static_cast<unsigned char>('-')] = of[static_cast<unsigned char>('.')] = AFTER_FIRST;
    }
};

inline constexpr Xml_identifier_classes xml_identifier_classes{};

/*
 * The position of the first of the `n` bytes at `p` that may not stand after
 * the first character of an identifier, or `n` when all may. Never reads at
 * or past `p + n`, nor more than `before` bytes before `p`.
 *
 * With SSE2, 16 bytes are classified per step (`find_in_blocks`) by
 * compares: letters are the bytes whose lower-case form lies in 'a'..'z';
 * '-', '.', the digits and ':' are the range '-'..':' without '/'; '_' is one
 * compare. Ranges too short for a load are tested through the class table.
 */
inline std::size_t find_non_identifier_char(char const *p, std::size_t n, std::size_t before = 0) {
#if defined(__SSE2__)
    std::size_t const found = find_in_blocks(p, n, before, [](char const *block) {
        __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const *>(block));
        /* A signed compare after a shift of the range's start to -128 tests a range. */
        auto const in_range = [](__m128i b, char low, int count) {
            return _mm_cmplt_epi8(_mm_add_epi8(b, _mm_set1_epi8(char(-128 - low))),
                                  _mm_set1_epi8(char(-128 + count)));
        };
        __m128i const letters = in_range(_mm_or_si128(bytes, _mm_set1_epi8(0x20)), 'a', 26);
        __m128i const punctuation_and_digits = _mm_andnot_si128(
            _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/')), in_range(bytes, '-', ':' - '-' + 1));
        __m128i const allowed = _mm_or_si128(_mm_or_si128(letters, punctuation_and_digits),
                                             _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
        return ~static_cast<unsigned>(_mm_movemask_epi8(allowed)) & 0xffffu;
    });
    if (found <= n)
        return found;
#else
    (void)before;
#endif
    for (std::size_t i = 0; i < n; i++)
        if (xml_identifier_classes.of[static_cast<unsigned char>(p[i])] ==
            Xml_identifier_classes::NEVER)
            return i;
    return n;
}

/* Whether `c` may begin an identifier. */
inline bool is_identifier_start(char c) {
    return xml_identifier_classes.of[static_cast<unsigned char>(c)] ==
           Xml_identifier_classes::ANYWHERE;
}

/*
 * The length of the identifier token at `first` with `limit` characters
 * available (at least 1), whose first character may begin an identifier: what
 * the token scanner computes, without making the token. The `before` bytes
 * in front of `first` may be read as well.
 */
inline std::size_t identifier_length(char const *first, std::size_t limit, std::size_t before = 0) {
    return 1 + find_non_identifier_char(first + 1, limit - 1, before + 1);
}

/*
 * One attribute of a start tag, viewed in the node's text, which it does not
 * own: the text must outlive the attribute. An attribute is a name, an equals
 * sign and a value in double quotes; tab, newline and space may stand in any
 * amount before each of the three, and nothing else may. Values are taken
 * character for character: no entities, no escapes, double quotes only.
 *
 * An attribute exists only in well-formed shape: the constructor throws
 * `Invalid_syntax` otherwise. `well_formed_at` answers the same question
 * without throwing.
 */
class Xml_attribute {
public:
    /* Identifiers: letters, '_' and ':' anywhere; '-', '.' and digits after the first. */
    struct Scanner_policy_xml_identifier {
        static constexpr bool is_identifier_char(char c, std::size_t i) {
            std::uint8_t const cls = xml_identifier_classes.of[static_cast<unsigned char>(c)];
            return i == 0 ? cls == Xml_identifier_classes::ANYWHERE
                          : cls != Xml_identifier_classes::NEVER;
        }
    };

    using Token = Orbeln::Token<Scanner_policy_xml_identifier>;

    /* The attribute at the given token is malformed. */
    class Invalid_syntax : public Exception {};

    /*
     * Parses the attribute that begins at `t`, or behind it when `t` is
     * whitespace. Throws `Invalid_syntax` when it is malformed.
     */
    explicit Xml_attribute(Token t) : Xml_attribute(Parts(t)) {
        if (!_well_formed(_name, _equals, _value))
            throw Invalid_syntax();
    }

    /* Whether the constructor would succeed at `t`; never throws. */
    static bool well_formed_at(Token t) {
        Parts const parts(t);
        return _well_formed(parts.name, parts.equals, parts.value);
    }

    /*
     * `well_formed_at` and the construction in one: the attribute at `t`, or
     * nothing where the constructor would throw. Makes the tokens once;
     * never throws.
     */
    static std::optional<Xml_attribute> at(Token t) {
        Parts const parts(t);
        if (!_well_formed(parts.name, parts.equals, parts.value))
            return std::nullopt;
        return Xml_attribute(parts);
    }

    /* Whether the attribute's name is exactly the NUL-terminated `name`, case included. */
    bool has_name(char const *name) const {
        /*
         * Equal lengths and equal characters, tested without measuring
         * `name` first: a NUL of `name` within the token's length differs
         * from the token's identifier character there, so after equal
         * characters `name` is as long as the token exactly when it ends
         * there. `name` is read no further than its terminator. The first
         * characters are compared inline, which settles most mismatches.
         */
        return name[0] == _name.first()[0] &&
               compare_bounded(name, _name.first(), _name.length()) == 0 &&
               name[_name.length()] == 0;
    }

    /*
     * The characters between the quotes, up to the first NUL among them; the
     * range points into the node's text.
     */
    Const_byte_range_ptr value_text() const {
        char const *const start = _value.first() + 1;
        std::size_t const between = _value.length() - 2;
        return {start, find_nul_or<>(start, between)};
    }

    /* The token behind the value, where the next attribute may begin. */
    Token next_token() const { return _value.next(); }

private:
    Token _name;
    Token _equals;
    Token _value;

    /* The three tokens of an attribute at `t`, all made before any is checked. */
    struct Parts {
        Token name, equals, value;

        explicit Parts(Token t)
            : name(t.skip_whitespace()), equals(name.next().skip_whitespace()),
              value(equals.next().skip_whitespace()) {}
    };

    explicit Xml_attribute(Parts const &parts)
        : _name(parts.name), _equals(parts.equals), _value(parts.value) {}

    static bool _well_formed(Token const &name, Token const &equals, Token const &value) {
        if (name.kind() != Token::IDENTIFIER)
            return false;
        if (equals.length() == 0 || equals.first()[0] != '=')
            return false;
        /*
         * The closing-quote search over the value's own length always finds
         * its last character: a token that begins with a quote and has a
         * length was made by that very search, which stopped at that quote.
         * So the check needs no second walk over the value.
         */
        return value.length() != 0 && value.first() != nullptr && value.first()[0] == '"';
    }
};

} // namespace Orbeln
