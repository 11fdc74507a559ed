#pragma once

#include <cstddef>
#include <cstring>

#include <orbeln/byte_range.h>
#include <orbeln/output.h>
#include <util/text.h>

namespace Orbeln {

/*
 * A bounded text of capacity N bytes, terminator included, held by value: it
 * owns no other storage, and copies copy both fields. Text that does not fit
 * is cut to N - 1 characters without a report.
 *
 * A string is well-formed when 1 <= _size <= N and the byte at _size - 1 is
 * NUL. Every constructor leaves it well-formed; `text()` still checks the rule
 * on each call, so stored data that breaks it reads as "".
 */
template <std::size_t N>
class String {
    static_assert(N >= 1, "a string needs room for its terminator");

public:
    /*
     * Prints into the buffer of a string under construction. It does not own
     * the buffer; the string must outlive it. At most N - 1 characters are
     * stored, the rest is dropped. It writes no terminator: the string does.
     */
    class Local_output : public Output {
    public:
        explicit Local_output(String &string) : _dst(string._buffer) {}

        /* Characters stored so far. */
        std::size_t count() const { return _count; }

        /* Output */
        void out_char(char c) override {
            if (_count == N - 1)
                return;
            _dst[_count++] = c;
        }

        /* Stores up to `n` characters of `s`; stops when full or at a NUL of `s`. */
        void out_string(char const *s, std::size_t n) override {
            for (std::size_t i = 0; i < n; i++) {
                if (_count == N - 1)
                    return;
                if (s[i] == 0)
                    return;
                _dst[_count++] = s[i];
            }
        }

    private:
        char *_dst;
        std::size_t _count = 0;
    };

    /* Nothing stored: not well-formed, reads as "". */
    String() = default;

    /* The first N - 1 characters of `s`; a null pointer gives the empty text. */
    String(char const *s) {
        std::size_t const len = strlen(s) + 1;
        _size = len < N ? len : N;
        /* What `copy_bounded` with the size `_size` does, with the length already known. */
        std::memcpy(_buffer, s ? s : "", _size - 1);
        _buffer[_size - 1] = 0;
    }

    /*
     * The `num_bytes` characters at `start` up to a NUL among them, cut to
     * N - 1: what printing them through the string's Local_output stores, so
     * that a text that is not NUL-terminated, such as a token in a
     * configuration, can be stored. Reads none of the `num_bytes` characters
     * from position N - 1 on.
     */
    explicit String(Const_byte_range_ptr const &printed) {
        std::size_t const n = printed.num_bytes < N - 1 ? printed.num_bytes : N - 1;
        std::size_t const length = find_nul_or<>(printed.start, n);
        if (length != 0)
            std::memcpy(_buffer, printed.start, length);
        _buffer[length] = 0;
        _size = length + 1;
    }

    /* The stored text, or "" when the string is not well-formed. */
    char const *text() const { return well_formed() ? _buffer : ""; }

    bool well_formed() const { return _size - 1 <= N - 1 && _buffer[_size - 1] == 0; }

private:
    /* Tests reach the stored fields through it to build strings that are not well-formed. */
    friend struct String_fields;
    /* The stamp of the binary interface hashes the layout of the fields. */
    friend struct Binary_interface;

    char _buffer[N]{};
    std::size_t _size = 0;
};

/* The name of a file in a single-file file system: at most 63 characters. */
using Filename = String<64>;

} // namespace Orbeln
