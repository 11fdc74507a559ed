#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include <util/xml_tag_classes.h>

#include "guard_page.h"

namespace {

#if defined(__x86_64__)

/* The classes written out again, apart from the classification's table. */
bool is_identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
}

Orbeln::Tag_block_classes expected_classes(std::string const &text) {
    Orbeln::Tag_block_classes c{};
    for (std::size_t i = 0; i < text.size(); i++) {
        char const b = text[i];
        std::uint64_t const bit = 1ull << i;
        c.whitespace |= b == '\t' || b == '\n' || b == ' ' ? bit : 0;
        c.identifier |= is_identifier_byte(b) ? bit : 0;
        c.quotes |= b == '"' ? bit : 0;
        c.nuls |= b == 0 ? bit : 0;
        c.outside_stops |= b == '<' || b == '>' || b == '\'' ? bit : 0;
    }
    return c;
}

/*
 * Blocks of every length from 1 to 64 whose bytes run through all 256
 * values from every start, so that each value stands at each position of
 * each length. The block ends at a guard page and, placed the other way,
 * begins at one: a read past its end or before its start faults.
 */
TEST(Xml_tag_classes, every_byte_at_every_position_of_every_length) {
    if (!Orbeln::tag_blocks_by_vector())
        GTEST_SKIP() << "this processor classifies no 64-byte blocks";
    Guard_page guard;
    for (std::size_t n = 1; n <= 64; n++) {
        for (int start = 0; start < 256; start++) {
            std::string text(n, '\0');
            for (std::size_t i = 0; i < n; i++)
                text[i] = char((start + int(i)) % 256);
            SCOPED_TRACE(std::to_string(n) + " bytes from " + std::to_string(start));
            Orbeln::Tag_block_classes const expected = expected_classes(text);
            for (char const *const p : {guard.place(text), guard.place_at_start(text)}) {
                Orbeln::Tag_block_classes const c = Orbeln::classify_tag_block(p, n);
                EXPECT_EQ(c.whitespace, expected.whitespace);
                EXPECT_EQ(c.identifier, expected.identifier);
                EXPECT_EQ(c.quotes, expected.quotes);
                EXPECT_EQ(c.nuls, expected.nuls);
                EXPECT_EQ(c.outside_stops, expected.outside_stops);
            }
        }
    }
}

#endif

} // namespace
