#pragma once

#include <cstdint>

#include <orbeln/xml_node.h>
#include <util/string.h>
#include <util/xml_attribute.h>
#include <util/xml_tag_classes.h>

namespace Orbeln {

/*
 * Whether the `length` identifier characters at `attribute_name` are exactly
 * the NUL-terminated `name`: a NUL of `name` differs from every identifier
 * character, so `name` is read no further than its terminator.
 */
inline bool is_attribute_name(char const *attribute_name, std::size_t length, char const *name) {
    for (std::size_t i = 0; i < length; i++)
        if (name[i] != attribute_name[i])
            return false;
    return name[length] == 0;
}

/*
 * `attribute_or_default` (below) on a start tag with a text, `scan` giving
 * the two searches: `end_of_identifier(pos)`, the first position from `pos`
 * on that may not stand in an identifier, and `value_end(pos)`, the first
 * quote or NUL from `pos` on; both the size when there is none. The tag is
 * walked with one position: each attribute is [whitespace] identifier
 * [whitespace] '=' [whitespace] quoted value, and every part has exactly the
 * length its token would have (`Xml_attribute` checks the same shape token
 * by token), but no token is made. Always inlined, so that the searches are
 * compiled for the instruction set of the caller.
 */
template <typename SCAN>
[[gnu::always_inline]] inline String<64>
walk_attributes(Xml_attribute::Token const &tag_name, char const *name,
                String<64> const &default_value, SCAN &scan) {
    char const *const text = tag_name.first();
    std::size_t const size = tag_name.limit();
    std::size_t pos = tag_name.length();

    /* A whitespace token is a maximal run of tab, newline and space; runs are short. */
    auto const skip_whitespace = [text, size](std::size_t &at) {
        while (at != size && is_tag_whitespace(text[at]))
            at++;
    };
    for (;;) {
        /* Between attributes a single space is usual: it is passed at once. */
        if (pos != size && text[pos] == ' ')
            pos++;
        skip_whitespace(pos);
        if (pos == size || !is_identifier_start(text[pos]))
            return default_value;
        std::size_t const attribute_name = pos;
        pos = scan.end_of_identifier(pos + 1);
        std::size_t const attribute_name_length = pos - attribute_name;

        /* The equals sign is a token of one character. */
        skip_whitespace(pos);
        if (pos == size || text[pos] != '=')
            return default_value;
        pos++;
        skip_whitespace(pos);
        if (pos == size || text[pos] != '"')
            return default_value;

        /*
         * The closing quote, by the rule of a quoted token: the first quote
         * or NUL behind the opening one decides; a NUL may stand only
         * directly before the closing quote.
         */
        std::size_t close = scan.value_end(pos + 1);
        if (close == size)
            return default_value;
        if (text[close] != '"') {
            if (close + 1 == size || text[close + 1] != '"')
                return default_value;
            close++;
        }

        /* The value's characters up to a NUL among them; the string stops at a NUL itself. */
        if (is_attribute_name(text + attribute_name, attribute_name_length, name))
            return String<64>(Const_byte_range_ptr{text + pos + 1, close - pos - 1});
        pos = close + 1;
    }
}

/*
 * The searches of the walk 16 bytes at a time (SSE2, a byte loop elsewhere),
 * each from the position it is asked: every byte of the tag may be read, the
 * ones in front of the position as well.
 */
class Tag_pointer_scan {
public:
    Tag_pointer_scan(char const *text, std::size_t size) : _text(text), _size(size) {}

    std::size_t end_of_identifier(std::size_t pos) const {
        return pos + find_non_identifier_char(_text + pos, _size - pos, pos);
    }

    std::size_t value_end(std::size_t pos) const {
        return pos + find_nul_or<'"'>(_text + pos, _size - pos, pos);
    }

private:
    char const *_text;
    std::size_t _size;
};

/* `attribute_or_default` with the 16-byte searches; `tag_name` has a text. */
inline String<64> attribute_or_default_by_pointer(Xml_attribute::Token const &tag_name,
                                                  char const *name,
                                                  String<64> const &default_value) {
    Tag_pointer_scan scan(tag_name.first(), tag_name.limit());
    return walk_attributes(tag_name, name, default_value, scan);
}

#if defined(__x86_64__)

/*
 * Of a block of a start tag, the two classes the lookup searches: bytes that
 * may stand in an identifier, and the quotes and NULs that end a value.
 */
struct Lookup_block_classes {
    std::uint64_t identifier;
    std::uint64_t value_ends;
};

/*
 * The two classes of the `n` bytes at `p`, 1 <= n <= 64. Out of line, so
 * that one copy serves every search, and the two masks come back in
 * registers. Only with `tag_blocks_by_vector()`.
 */
[[ORBELN_TAG_VECTOR_TARGET, gnu::noinline]] inline Lookup_block_classes
classify_lookup_block(char const *p, std::size_t n) {
    Tag_block_classes const c = classify_tag_block(p, n);
    return {c.identifier, c.quotes | c.nuls};
}

/*
 * The classes of the `size` bytes at `text`, a block of 64 at a time: a
 * block is classified when a search first reaches behind the one before, and
 * begins where that search stands, so no byte is classified twice. The
 * positions searched from never decrease. Only with `tag_blocks_by_vector()`.
 */
class Tag_block_scan {
public:
    [[ORBELN_TAG_VECTOR_TARGET]] Tag_block_scan(char const *text, std::size_t size,
                                                std::size_t from)
        : _text(text), _size(size), _block(from), _classes{} {
        if (from < size)
            _classify(from);
    }

    /* The first position from `pos` on that may not stand in an identifier, or the size. */
    [[ORBELN_TAG_VECTOR_TARGET]] std::size_t end_of_identifier(std::size_t pos) {
        return _find<_outside_identifier>(pos);
    }

    /* The first quote or NUL from `pos` on, or the size. */
    [[ORBELN_TAG_VECTOR_TARGET]] std::size_t value_end(std::size_t pos) {
        return _find<_value_ends>(pos);
    }

private:
    char const *_text;
    std::size_t _size;
    std::size_t _block;
    Lookup_block_classes _classes;

    [[ORBELN_TAG_VECTOR_TARGET]] void _classify(std::size_t at) {
        _block = at;
        std::size_t const rest = _size - at;
        _classes = classify_lookup_block(_text + at, rest < 64 ? rest : 64);
    }

    static std::uint64_t _outside_identifier(Lookup_block_classes const &c) {
        return ~c.identifier;
    }
    static std::uint64_t _value_ends(Lookup_block_classes const &c) { return c.value_ends; }

    /*
     * The first position from `pos` on whose bit `STOPS` sets. Behind the
     * last byte no class has a bit, so the search for a byte outside the
     * identifiers stops at the size there, and the other goes on to the size.
     */
    template <std::uint64_t (*STOPS)(Lookup_block_classes const &)>
    [[ORBELN_TAG_VECTOR_TARGET]] std::size_t _find(std::size_t pos) {
        for (;;) {
            if (pos - _block >= 64) {
                if (pos >= _size)
                    return _size;
                _classify(pos);
            }
            if (std::uint64_t const bits = STOPS(_classes) >> (pos - _block))
                return pos + std::size_t(_tzcnt_u64(bits));
            pos = _block + 64;
        }
    }
};

/*
 * `attribute_or_default` with the searches on the classes of the start tag:
 * each search for the end of a name or of a value is a bit search in a
 * block's classes. Only with `tag_blocks_by_vector()`; `tag_name` has a text.
 */
[[ORBELN_TAG_VECTOR_TARGET]] inline String<64>
attribute_or_default_by_classes(Xml_attribute::Token const &tag_name, char const *name,
                                String<64> const &default_value) {
    Tag_block_scan scan(tag_name.first(), tag_name.limit(), tag_name.length());
    return walk_attributes(tag_name, name, default_value, scan);
}

#endif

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
 * A start tag longer than one block is classified 64 bytes at a time where
 * the processor can (`tag_blocks_by_vector`); a shorter one, or on another
 * processor, is searched 16 bytes at a time, which costs less than
 * classifying a block for the one or two attributes such a tag holds.
 */
inline String<64> attribute_or_default(Xml_attribute::Token const &tag_name, char const *name,
                                       String<64> const &default_value) {
    if (tag_name.first() == nullptr)
        return default_value;
#if defined(__x86_64__)
    if (tag_name.limit() > 64 && tag_blocks_by_vector())
        return attribute_or_default_by_classes(tag_name, name, default_value);
#endif
    return attribute_or_default_by_pointer(tag_name, name, default_value);
}

inline String<64> Xml_node::attribute_or_default(char const *name, String<64> default_value) const {
    return Orbeln::attribute_or_default(
        Xml_attribute::Token(_tag_name.first, _tag_name.limit, _tag_name.length), name,
        default_value);
}

} // namespace Orbeln
