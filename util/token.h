#pragma once

#include <cstddef>
#include <cstring>

namespace Orbeln {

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
 * static `is_identifier_char(char c, std::size_t i)`, with `i` the position of
 * `c` in the identifier, counted from 0.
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

    Kind kind() const {
        if (_first == nullptr || _length == 0 || _first[0] == 0)
            return END_OF_TEXT;
        char const c = _first[0];
        if (Scanner_policy::is_identifier_char(c, 0))
            return IDENTIFIER;
        if (_is_digit(c))
            return DIGITS;
        if (_is_whitespace(c))
            return WHITESPACE;
        if (c == '"')
            return QUOTED;
        return SINGLE_CHAR;
    }

    /*
     * The token directly behind this one. Behind a token of length 0 lies a
     * token at the same place, so a walk must stop at END_OF_TEXT.
     */
    Token next() const {
        return Token(_first == nullptr ? nullptr : _first + _length, _limit - _length);
    }

    /* `next()` when this token is whitespace, otherwise this token. */
    Token skip_whitespace() const { return kind() == WHITESPACE ? next() : *this; }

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
         * The walk stops at the first quote behind the opening one, unless a
         * NUL stands at one of the positions 1 to q - 2 before it: the NUL at
         * position j - 1 is tested only when position j holds no quote.
         */
        auto const *quote = static_cast<char const *>(std::memchr(first + 1, '"', limit - 1));
        if (quote == nullptr)
            return 0;
        std::size_t const q = static_cast<std::size_t>(quote - first);
        if (q >= 2 && std::memchr(first + 1, 0, q - 2) != nullptr)
            return 0;
        return q + 1;
    }

private:
    char const *_first;
    std::size_t _limit;
    std::size_t _length;

    static bool _is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool _is_whitespace(char c) { return c == '\t' || c == '\n' || c == ' '; }

    static std::size_t _length_of(char const *first, std::size_t limit) {
        if (first == nullptr || limit == 0)
            return 0;
        char const c = first[0];
        std::size_t i = 0;
        if (c == 0)
            return 0;
        if (Scanner_policy::is_identifier_char(c, 0)) {
            while (i < limit && Scanner_policy::is_identifier_char(first[i], i))
                i++;
            return i;
        }
        if (_is_digit(c)) {
            while (i < limit && _is_digit(first[i]))
                i++;
            return i;
        }
        if (_is_whitespace(c)) {
            while (i < limit && _is_whitespace(first[i]))
                i++;
            return i;
        }
        if (c == '"')
            return quoted_length(first, limit);
        return 1;
    }
};

} // namespace Orbeln
