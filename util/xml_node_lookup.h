#pragma once

#include <cstdint>

#include <orbeln/xml_node.h>
#include <util/string.h>
#include <util/xml_attribute.h>

namespace Orbeln {

/*
 * The value of the attribute `name` among the attributes that follow the tag
 * name `tag_name`, or `default_value`. The search ends at the first attribute
 * of that name and at the first token where no well-formed attribute begins
 * (the end of the start tag, or a malformed attribute): then the default
 * stands. A found value gives at most its first 63 characters, up to a NUL
 * among them. No character at or beyond the limit of `tag_name` is read, and
 * each step moves on by at least the two quotes of a value, so the search
 * ends. Never throws, allocates nothing.
 *
 * The start tag is scanned in place, with one pointer: each attribute is
 * [whitespace] identifier [whitespace] '=' [whitespace] quoted value, and
 * every part has exactly the length its token would have (`Xml_attribute`
 * checks the same shape token by token), but no token is made.
 */
inline String<64> attribute_or_default(Xml_attribute::Token const &tag_name, char const *name,
                                       String<64> default_value) {
    if (tag_name.first() == nullptr)
        return default_value;
    /* Everything from `begin` to `end` may be read: the searches below load 16 bytes at once. */
    char const *const begin = tag_name.first();
    char const *const end = begin + tag_name.limit();
    char const *p = begin + tag_name.length();

    /* A whitespace token is a maximal run of tab, newline and space. */
    auto const skip_whitespace = [&] {
        constexpr std::uint64_t whitespace = 1ull << '\t' | 1ull << '\n' | 1ull << ' ';
        while (p != end && static_cast<unsigned char>(*p) <= ' ' &&
               (whitespace >> static_cast<unsigned char>(*p) & 1))
            p++;
    };
    /* Between attributes a single space is usual: it is passed at once. */
    auto const skip_separator = [&] {
        if (p != end && *p == ' ')
            p++;
        skip_whitespace();
    };
    /*
     * Whether the `length` identifier characters at `attribute_name` are
     * exactly `name`: a NUL of `name` differs from every identifier
     * character, so `name` is read no further than its terminator.
     */
    auto const is_name = [name](char const *attribute_name, std::size_t length) {
        for (std::size_t i = 0; i < length; i++)
            if (name[i] != attribute_name[i])
                return false;
        return name[length] == 0;
    };
    for (;;) {
        skip_separator();
        if (p == end || !is_identifier_start(*p))
            return default_value;
        char const *const attribute_name = p;
        p += identifier_length(p, std::size_t(end - p), std::size_t(p - begin));
        std::size_t const attribute_name_length = std::size_t(p - attribute_name);

        /* The equals sign is a token of one character. */
        skip_whitespace();
        if (p == end || *p != '=')
            return default_value;
        p++;

        skip_whitespace();
        if (p == end || *p != '"')
            return default_value;
        /*
         * The closing quote, by the rule of a quoted token: the first quote
         * or NUL behind the opening one decides; a NUL may stand only
         * directly before the closing quote.
         */
        std::size_t const available = std::size_t(end - p);
        if (available < 2)
            return default_value;
        std::size_t close = 1 + find_nul_or<'"'>(p + 1, available - 1, std::size_t(p + 1 - begin));
        if (close == available)
            return default_value;
        if (p[close] != '"') {
            if (close + 1 == available || p[close + 1] != '"')
                return default_value;
            close++;
        }

        /* The value's characters up to a NUL among them; the string stops at a NUL itself. */
        if (is_name(attribute_name, attribute_name_length))
            return String<64>(Const_byte_range_ptr{p + 1, close - 1});
        p += close + 1;
    }
}

inline String<64> Xml_node::attribute_or_default(char const *name, String<64> default_value) const {
    return Orbeln::attribute_or_default(
        Xml_attribute::Token(_tag_name.first, _tag_name.limit, _tag_name.length), name,
        default_value);
}

} // namespace Orbeln
