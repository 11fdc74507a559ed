#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include <orbeln/xml_node.h>
#include <util/text.h>
#include <util/xml_attribute.h>
#include <util/xml_tag_classes.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/*
 * The structure of configuration text: where a node's start tag is, where the
 * node ends, and which child nodes it holds. Attributes are not validated
 * here; the start tag is only scanned far enough to find its end, honouring
 * quoted values so that a '>' inside one does not end the tag.
 */

namespace {

/* The `size` bytes at `base`: positions are offsets from `base`. */
struct Text {
    char const *base;
    std::size_t size;

    bool starts_with(std::size_t pos, char const *s) const {
        std::size_t const n = std::strlen(s);
        return n <= size - pos && std::memcmp(base + pos, s, n) == 0;
    }

    /* The position of `s` at or behind `pos`, or `size` when it does not occur. */
    std::size_t find(std::size_t pos, char const *s) const {
        while (pos < size) {
            void const *const hit = std::memchr(base + pos, s[0], size - pos);
            if (hit == nullptr)
                return size;
            pos = std::size_t(static_cast<char const *>(hit) - base);
            if (starts_with(pos, s))
                return pos;
            pos++;
        }
        return size;
    }

    /* XML whitespace, carriage return included. */
    std::size_t skip_space(std::size_t pos) const {
        while (pos < size &&
               (base[pos] == ' ' || base[pos] == '\t' || base[pos] == '\r' || base[pos] == '\n'))
            pos++;
        return pos;
    }
};

[[noreturn]] void refuse(std::size_t offset, char const *what) {
    throw Orbeln::Xml_node::Invalid_syntax(offset, what);
}

/* Markup that carries no node: skipped before the node and between child nodes. */
struct Skipped_markup {
    char const *open;
    char const *close;
    char const *unterminated;
};

Skipped_markup const skipped_markup[] = {
    {"<!--", "-->", "text ends inside a comment"},
    {"<?", "?>", "text ends inside a processing instruction"},
    {"<![CDATA[", "]]>", "text ends inside a CDATA section"},
};

/* Skips the markup at `pos` if it is one of `skipped_markup`; `pos` otherwise. */
std::size_t skip_markup(Text const &text, std::size_t pos) {
    for (Skipped_markup const &m : skipped_markup) {
        if (!text.starts_with(pos, m.open))
            continue;
        std::size_t const close = text.find(pos + std::strlen(m.open), m.close);
        if (close == text.size)
            refuse(pos, m.unterminated);
        return close + std::strlen(m.close);
    }
    return pos;
}

/* An element: its tag name, the '>' that ends its start tag, and its end. */
struct Element {
    std::size_t name;
    std::size_t name_length;
    std::size_t start_tag_end;
    std::size_t end;
};

/*
 * The length of the tag name at `pos`, which is its identifier token's
 * length, or 0 when no identifier begins there (the first character decides).
 */
std::size_t tag_name_length(Text const &text, std::size_t pos) {
    if (pos == text.size || !Orbeln::is_identifier_start(text.base[pos]))
        return 0;
    return Orbeln::identifier_length(text.base + pos, text.size - pos);
}

#if defined(__SSE2__)
/* Bit k set where byte k of `bytes` is `c`. */
unsigned byte_mask(__m128i bytes, char c) {
    return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}

/* Bit k set where an odd number of the bits 0 to k of `m` are set. */
std::uint64_t prefix_parity(std::uint64_t m) {
    m ^= m << 1;
    m ^= m << 2;
    m ^= m << 4;
    m ^= m << 8;
    m ^= m << 16;
    m ^= m << 32;
    return m;
}

/* The bytes of one block that matter to the start tag's end, a bit per byte. */
struct Block_masks {
    std::uint64_t quotes;
    std::uint64_t outside_stops; /* '<', '>' and the apostrophe */
    std::uint64_t nuls;
};

Block_masks masks_of_16(char const *p) {
    __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const *>(p));
    /* '<' and '>' differ in bit 1 only, and no other byte has their other bits. */
    __m128i const brackets =
        _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
    __m128i const apostrophes = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\''));
    return {byte_mask(bytes, '"'), unsigned(_mm_movemask_epi8(_mm_or_si128(brackets, apostrophes))),
            byte_mask(bytes, 0)};
}

/* The 64 bytes at `p`: four blocks of 16, joined. */
Block_masks masks_of_64(char const *p) {
    Block_masks const a = masks_of_16(p), b = masks_of_16(p + 16), c = masks_of_16(p + 32),
                      d = masks_of_16(p + 48);
    auto const join = [](std::uint64_t m0, std::uint64_t m1, std::uint64_t m2, std::uint64_t m3) {
        return m0 | m1 << 16 | m2 << 32 | m3 << 48;
    };
    return {join(a.quotes, b.quotes, c.quotes, d.quotes),
            join(a.outside_stops, b.outside_stops, c.outside_stops, d.outside_stops),
            join(a.nuls, b.nuls, c.nuls, d.nuls)};
}

/* Where a block scan of a start tag stopped, and whether that is the answer. */
struct Block_scan {
    std::size_t pos;
    bool done;
};

/*
 * Whether one block of a start tag, the bits of bytes already scanned dropped
 * (`fresh`), holds a stop; if so, `stop` is `at` plus the position of its
 * bit. Which bytes lie inside a double-quoted value follows from the parity
 * of the quotes up to them; `in_quote` carries it to the next block.
 */
template <std::uint64_t (*PARITY)(std::uint64_t) = prefix_parity>
[[gnu::always_inline]] inline bool stop_in_block(Block_masks const &m, std::uint64_t fresh,
                                                 std::size_t at, bool &in_quote,
                                                 std::size_t &stop) {
    std::uint64_t const inside = PARITY(m.quotes & fresh) ^ (in_quote ? ~0ull : 0);
    std::uint64_t const stops = ((m.outside_stops & ~inside) | m.nuls) & fresh;
    if (stops != 0) {
        stop = at + std::size_t(__builtin_ctzll(stops));
        return true;
    }
    in_quote = (inside >> 63) & 1;
    return false;
}

/* The block scan's answer from whether it found a stop, and where. */
Block_scan scan_result(Text const &text, bool found, std::size_t stop) {
    if (!found || text.base[stop] == 0)
        return {text.size, true};
    return {stop, text.base[stop] != '\''};
}

/*
 * `find_tag_bracket` a block at a time, for a text of at least 16 bytes:
 * 64 bytes per step while they remain, then 16, and the last step is a load
 * that ends at the text's end, overlapping bytes before the scanned ones,
 * whose bits are dropped; so a short rest behind `from` is one step. An
 * apostrophe outside a double-quoted value begins a value that only the
 * byte-wise scan skips: the scan stops there, not done.
 */
Block_scan scan_tag_blocks(Text const &text, std::size_t from) {
    bool in_quote = false;
    std::size_t stop = text.size;
    bool found = false;
    std::size_t i = from;
    for (; !found && i + 64 <= text.size; i += 64)
        found = stop_in_block(masks_of_64(text.base + i), ~0ull, i, in_quote, stop);
    for (; !found && i < text.size; i += 16) {
        std::size_t const at = i + 16 <= text.size ? i : text.size - 16;
        std::uint64_t const fresh = 0xffffu & ~((1u << (i - at)) - 1);
        /* The parity of a 16-byte block reaches bit 63 unchanged, so it carries on as well. */
        found = stop_in_block(masks_of_16(text.base + at), fresh, at, in_quote, stop);
    }
    return scan_result(text, found, stop);
}

#if defined(__x86_64__)
/* `prefix_parity` as one carry-less multiplication by a word of ones. */
[[ORBELN_TAG_VECTOR_TARGET]] inline std::uint64_t prefix_parity_by_multiplication(std::uint64_t m) {
    return std::uint64_t(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(std::int64_t(m)), _mm_set1_epi8(-1), 0)));
}

/*
 * `scan_tag_blocks` on the shared classification of 64 bytes per step, with
 * one masked load for the rest: for a text of any size, where the processor
 * can (`tag_blocks_by_vector`).
 */
[[ORBELN_TAG_VECTOR_TARGET]] Block_scan scan_tag_blocks_by_classes(Text const &text,
                                                                   std::size_t from) {
    bool in_quote = false;
    std::size_t stop = text.size;
    bool found = false;
    for (std::size_t i = from; !found && i < text.size; i += 64) {
        std::size_t const rest = text.size - i;
        Orbeln::Tag_block_classes const c =
            Orbeln::classify_tag_block(text.base + i, rest < 64 ? rest : 64);
        found = stop_in_block<prefix_parity_by_multiplication>({c.quotes, c.outside_stops, c.nuls},
                                                               ~0ull, i, in_quote, stop);
    }
    return scan_result(text, found, stop);
}
#endif

/* The block scan the processor does best; nothing at the end or for a text too short for it. */
std::optional<Block_scan> scan_blocks(Text const &text, std::size_t from) {
    if (from >= text.size)
        return std::nullopt;
#if defined(__x86_64__)
    if (Orbeln::tag_blocks_by_vector())
        return scan_tag_blocks_by_classes(text, from);
#endif
    if (text.size < 16)
        return std::nullopt;
    return scan_tag_blocks(text, from);
}
#endif

/*
 * From `from` on, outside quoted values: the position of the first '<' or
 * '>', or `size` when the text ends first. A NUL ends the text as well, so the
 * start tag can be scanned before the text is measured.
 */
std::size_t find_tag_bracket(Text const &text, std::size_t from) {
#if defined(__SSE2__)
    if (std::optional<Block_scan> const scan = scan_blocks(text, from)) {
        if (scan->done)
            return scan->pos;
        from = scan->pos;
    }
#endif
    for (std::size_t i = from; i < text.size; i++) {
        i += Orbeln::find_nul_or<'"', '\'', '<', '>'>(text.base + i, text.size - i);
        if (i == text.size || text.base[i] == 0)
            return text.size;
        char const c = text.base[i];
        if (c == '<' || c == '>')
            return i;
        /* A quoted value is skipped whole: it may hold '<' and '>'. */
        char const *const value = text.base + i + 1;
        std::size_t const available = text.size - i - 1;
        i += 1 + (c == '"' ? Orbeln::find_nul_or<'"'>(value, available)
                           : Orbeln::find_nul_or<'\''>(value, available));
        if (i == text.size || text.base[i] == 0)
            return text.size;
    }
    return text.size;
}

/* The '>' that ends the start tag begun at `pos`, outside quoted values. */
std::size_t find_start_tag_end(Text const &text, std::size_t pos, std::size_t from) {
    std::size_t const i = find_tag_bracket(text, from);
    if (i == text.size)
        refuse(pos, "text ends inside this start tag");
    if (text.base[i] == '<')
        refuse(i, "'<' inside a start tag");
    return i;
}

/* Checks the end tag at `pos` against `element`; the position behind it. */
std::size_t parse_end_tag(Text const &text, std::size_t pos, Element const &element,
                          std::size_t element_pos) {
    std::size_t const name = pos + 2;
    bool const same_name =
        element.name_length <= text.size - name &&
        std::memcmp(text.base + name, text.base + element.name, element.name_length) == 0;
    std::size_t const after_name = same_name ? text.skip_space(name + element.name_length) : name;
    if (same_name && after_name == text.size)
        refuse(pos, "text ends inside the end tag");
    if (!same_name || text.base[after_name] != '>') {
        char what[96];
        std::snprintf(what, sizeof what, "end tag does not match the start tag at byte %zu",
                      element_pos);
        refuse(pos, what);
    }
    return after_name + 1;
}

Element parse_element(Text const &text, std::size_t pos, unsigned depth) {
    std::size_t const name_length = tag_name_length(text, pos + 1);
    if (name_length == 0)
        refuse(pos, "no tag name behind '<'");

    Element element{pos + 1, name_length, 0, 0};
    element.start_tag_end = find_start_tag_end(text, pos, element.name + name_length);
    if (text.base[element.start_tag_end - 1] == '/') {
        element.end = element.start_tag_end + 1;
        return element;
    }
    if (depth == Orbeln::Xml_node::MAX_DEPTH)
        refuse(pos, "nodes nested too deeply");

    for (std::size_t p = element.start_tag_end + 1;;) {
        p = text.find(p, "<");
        if (p == text.size)
            refuse(pos, "text ends before the end tag of this node");
        if (std::size_t const skipped = skip_markup(text, p); skipped != p) {
            p = skipped;
        } else if (text.starts_with(p, "</")) {
            element.end = parse_end_tag(text, p, element, pos);
            return element;
        } else {
            p = parse_element(text, p, depth + 1).end;
        }
    }
}

/* The first element of `text`, behind whitespace, comments and processing instructions. */
Element parse_document(Text const &text) {
    for (std::size_t p = 0;;) {
        p = text.skip_space(p);
        if (std::size_t const skipped = skip_markup(text, p); skipped != p) {
            p = skipped;
            continue;
        }
        if (p == text.size || text.base[p] != '<')
            refuse(p, "no start tag");
        return parse_element(text, p, 0);
    }
}

/*
 * The usual configuration, an empty element `<name .../>` behind nothing but
 * whitespace, found without measuring the whole text for a NUL first: the
 * scan stops at a NUL as at the end of the text. Nothing when the text holds
 * anything else (markup before the element, content, a fault); then
 * `parse_document` over the measured text finds the element or refuses with
 * its report. Where this finds one, it is the one `parse_document` finds,
 * because no NUL stands before its end.
 */
std::optional<Element> leading_empty_element(Text const &text) {
    std::size_t const pos = text.skip_space(0);
    if (pos == text.size || text.base[pos] != '<')
        return std::nullopt;
    std::size_t const name_length = tag_name_length(text, pos + 1);
    if (name_length == 0)
        return std::nullopt;
    std::size_t const end = find_tag_bracket(text, pos + 1 + name_length);
    if (end == text.size || text.base[end] != '>' || text.base[end - 1] != '/')
        return std::nullopt;
    return Element{pos + 1, name_length, end, end + 1};
}

} // namespace

Orbeln::Xml_node::Invalid_syntax::Invalid_syntax(std::size_t offset, char const *what)
    : _offset(offset) {
    std::snprintf(_message, sizeof _message, "byte %zu: %s", offset, what);
}

Orbeln::Xml_node::Invalid_syntax::~Invalid_syntax() = default;

namespace {

/* The element a node made from the `size` bytes at `text` views. */
Element element_of(char const *text, std::size_t size) {
    if (std::optional<Element> const element = leading_empty_element(Text{text, text ? size : 0}))
        return *element;
    std::size_t scanned_size = 0;
    if (text != nullptr) {
        void const *const nul = std::memchr(text, 0, size);
        scanned_size = nul == nullptr ? size : std::size_t(static_cast<char const *>(nul) - text);
    }
    return parse_document(Text{text, scanned_size});
}

} // namespace

Orbeln::Xml_node::Xml_node(char const *text, std::size_t size)
    : _tag_name{nullptr, 0, 0}, _end(nullptr) {
    Element const element = element_of(text, size);
    *this = Xml_node(text + element.name, element.name_length, text + element.start_tag_end,
                     text + element.end);
}

/* The tag name with the length already found, and its characters up to the start tag's '>'. */
Orbeln::Xml_node::Xml_node(char const *name, std::size_t name_length, char const *start_tag_end,
                           char const *end)
    : _tag_name{name, name_length, std::size_t(start_tag_end + 1 - name)}, _end(end) {}

void Orbeln::Xml_node::_for_each_sub_node(void (*call)(void const *fn, Xml_node const &node),
                                          void const *fn) const {
    /* Behind the start tag; for an empty node that is its end, so nothing is walked. */
    char const *const content = _tag_name.first + _tag_name.limit;
    Text const text{content, std::size_t(_end - content)};
    for (std::size_t p = 0;;) {
        p = text.find(p, "<");
        if (std::size_t const skipped = skip_markup(text, p); skipped != p) {
            p = skipped;
            continue;
        }
        if (p == text.size || text.starts_with(p, "</"))
            return;
        /*
         * The child is parsed where it stands, within this node's text,
         * which holds no NUL: measuring the rest of the text, as a node
         * made from text does, would make the walk quadratic.
         */
        Element const element = parse_element(text, p, 0);
        call(fn, Xml_node(content + element.name, element.name_length,
                          content + element.start_tag_end, content + element.end));
        p = element.end;
    }
}
