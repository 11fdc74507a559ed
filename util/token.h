#pragma once

#include <cstddef>

#include <util/text.h>

namespace Orbeln {

class Xml_node;

/*
 * A token is a view into text it does not own: the text must outlive every
 * token that points into it. Tokens are small values, copied freely.
 *
 * A token starts at `first` with `limit` characters available; its length is
 * computed once, when it is made, and the token is never changed afterwards.
 * Scanning never reads a character at or beyond `limit`, so the text needs no
 * terminator at its end; a NUL inside the text ends the scan as well. Every
 * character test is a plain byte comparison, without locale.
 *
 * `Scanner_policy` decides which characters make up an identifier through its
 * static constexpr `is_identifier_char(char c, std::size_t i)`, with `i` the
 * position of `c` in the identifier, counted from 0.
 */
template <typename Scanner_policy>
class Token {
public:
    enum Kind { END_OF_TEXT, IDENTIFIER, DIGITS, WHITESPACE, QUOTED, SINGLE_CHAR };

    Token(char const *first, std::size_t limit)
        : _first(first), _limit(limit), _length(_length_of(first, limit)) {}

    char const *first() const { return _first; }
    std::size_t limit() const { return _limit; }
    std::size_t length() const { return _length; }

    /*
     * A token of length 0 is the end: its first pointer is null, its limit 0,
     * its first character NUL, or it is a quote without its closing quote.
     * Any other token is told by its first character alone.
     */
    Kind kind() const { return _length == 0 ? END_OF_TEXT : _kind_of(_first[0]); }

    /*
     * The token directly behind this one. Behind a token of length 0 lies a
     * token at the same place, so a walk must stop at END_OF_TEXT.
     */
    Token next() const {
        return Token(_first == nullptr ? nullptr : _first + _length, _limit - _length);
    }

    /* `next()` when this token is whitespace, otherwise this token. */
    Token skip_whitespace() const {
        return _length != 0 && _is_whitespace(_first[0]) ? next() : *this;
    }

    /*
     * The length of the double-quoted string that starts at `first`, quotes
     * included, with `limit` characters available; 0 when it has no closing
     * quote within the limit. No escape character exists: the first quote
     * after the opening one closes the string. A NUL may stand only directly
     * before the closing quote, because the quote test at position j comes
     * before the NUL test at position j - 1.
     */
    static std::size_t quoted_length(char const *first, std::size_t limit) {
        if (limit < 2)
            return 0;
        /*
         * The first quote or NUL behind the opening quote decides: a quote
         * closes the string; a NUL is allowed only directly before the
         * closing quote.
         */
        std::size_t const j = 1 + find_nul_or<'"'>(first + 1, limit - 1);
        if (j == limit)
            return 0;
        if (first[j] == '"')
            return j + 1;
        if (j + 1 < limit && first[j + 1] == '"')
            return j + 2;
        return 0;
    }

private:
    /* The node's lookup makes its tag name's token from the length the node found. */
    friend class Xml_node;

    char const *_first;
    std::size_t _limit;
    std::size_t _length;

    /* A token whose length, by the rule above, is already known to be `length`. */
    Token(char const *first, std::size_t limit, std::size_t length)
        : _first(first), _limit(limit), _length(length) {}

    static constexpr bool _is_digit(char c) { return c >= '0' && c <= '9'; }
    static constexpr bool _is_whitespace(char c) { return c == '\t' || c == '\n' || c == ' '; }

    /* Counts the characters from position 1 on that pass `test`, up to `limit`. */
    template <typename TEST>
    static std::size_t _run_length(char const *first, std::size_t limit, TEST const &test) {
        std::size_t i = 1;
        while (i < limit && test(first[i], i))
            i++;
        return i;
    }

    /*
     * The kind of a token that begins with `c`, a table made when the
     * program is built, so that telling the kinds apart takes one look-up.
     * NUL is END_OF_TEXT. The policy's predicate must be constexpr.
     */
    struct Kind_table {
        Kind of[256]{};

        constexpr Kind_table() {
            for (int b = 0; b < 256; b++) {
                char const c = static_cast<char>(b);
                of[b] = c == 0                                     ? END_OF_TEXT
                        : Scanner_policy::is_identifier_char(c, 0) ? IDENTIFIER
                        : _is_digit(c)                             ? DIGITS
                        : _is_whitespace(c)                        ? WHITESPACE
                        : c == '"'                                 ? QUOTED
                                                                   : SINGLE_CHAR;
            }
        }
    };

    static Kind _kind_of(char c) {
        static constexpr Kind_table table{};
        return table.of[static_cast<unsigned char>(c)];
    }

    static std::size_t _length_of(char const *first, std::size_t limit) {
        if (first == nullptr || limit == 0)
            return 0;
        switch (_kind_of(first[0])) {
        case END_OF_TEXT:
            return 0;
        case IDENTIFIER:
            return _run_length(first, limit, [](char c, std::size_t i) {
                return Scanner_policy::is_identifier_char(c, i);
            });
        case DIGITS:
            return _run_length(first, limit, [](char c, std::size_t) { return _is_digit(c); });
        case WHITESPACE:
            return _run_length(first, limit, [](char c, std::size_t) { return _is_whitespace(c); });
        case QUOTED:
            return quoted_length(first, limit);
        case SINGLE_CHAR:
            break;
        }
        return 1;
    }
};

} // namespace Orbeln
